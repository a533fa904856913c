// vantrel.exe: the scan window on Windows. Reads no command line and no
// settings; ends with exit code 0 when its window is closed.
#include "ScanFrmWin.h"
#include "base/Text.h"

#include <commctrl.h>
#include <objbase.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    // The messages in the user's UI language.
    vantrel::SetUpMessages();
    // The shell's folder dialog needs COM in a single-threaded apartment.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);
    int code = 0;
    {
        vantrel::TApplicationWindow application;
        vantrel::TScanWindow window(vantrel::DefaultPlatform(), application.Handle);
        window.QuitOnClose = true;
        application.SetMainWindow(window.Handle);
        window.Show();
        code = vantrel::RunMessageLoop(window);
    }
    if (SUCCEEDED(com)) CoUninitialize();
    return code;
}
