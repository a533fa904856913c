// Identifiers of the scan window's resources, shared by ScanFrm.rc and the
// Windows front end.
#pragma once

#define IDI_VANTREL 1
#define IDD_SCAN_WINDOW 100

#define IDC_LOG_BOX 101
#define IDC_START_BUTTON 102
#define IDC_STOP_BUTTON 103
#define IDC_CURRENT_FILE_BOX 104
#define IDC_DIRECTORY_BOX 105
#define IDC_BROWSE_BUTTON 106
#define IDC_VERSION_LABEL 107
#define IDC_DIRECTORY_LABEL 108
#define IDC_CURRENT_FILE_LABEL 109
