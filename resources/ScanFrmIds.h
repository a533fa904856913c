// Identifiers of the scan window's resources, shared by ScanFrm.rc and the
// Windows front end.
#pragma once

#define IDI_VANTREL 1
#define IDD_FORM1 100

#define IDC_MEMO1 101
#define IDC_BUTTON1 102
#define IDC_BUTTON2 103
#define IDC_SCANNAME 104
#define IDC_FILEDIR 105
#define IDC_BUTTON3 106
#define IDC_LABEL1 107
#define IDC_LABEL3 108
#define IDC_LABEL2 109
