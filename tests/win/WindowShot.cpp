// vantrel-window-shot: scans a folder in the Windows scan window and saves a
// picture of the window, as the screen shows it, to a 24-bit BMP file. Used by
// scripts/screenshot-windows.sh under Wine.
//
//   vantrel-window-shot DIRECTORY OUT.bmp
#include "ScanFrmWin.h"

#include <commctrl.h>
#include <objbase.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

/// Processes messages for `ms` milliseconds, so that everything is painted.
void Settle(vantrel::TScanWindow& form, DWORD ms) {
    // Polls until the deadline, pumping the form's messages each pass and sleeping 10 ms between
    // passes so the loop does not spin at full speed.
    const ULONGLONG end = GetTickCount64() + ms;
    while (GetTickCount64() < end) {
        form.ProcessMessages();
        Sleep(10);
    }
}

bool SaveWindow(HWND wnd, const std::wstring& path) {
    RECT r;
    // The rectangle is in screen coordinates and includes the frame, and pixels are copied from
    // the screen DC, so anything covering the window is captured too.
    GetWindowRect(wnd, &r);
    const int width = r.right - r.left, height = r.bottom - r.top;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = height;  // bottom-up, as BMP files store it
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    // Memory DIB whose bytes are exposed through bits, so they can be written to the file
    // directly.
    HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(memory, bitmap);
    const bool copied = BitBlt(memory, 0, 0, width, height, screen, r.left, r.top, SRCCOPY);
    // Flushes pending GDI work so the BitBlt has finished writing bits before they are read.
    GdiFlush();
    // BMP rows are padded to a multiple of 4 bytes; for width 101, 303 + 3 = 306, masked down to
    // 304.
    const DWORD stride = (static_cast<DWORD>(width) * 3 + 3) & ~3u;
    const DWORD imageSize = stride * static_cast<DWORD>(height);
    BITMAPFILEHEADER file = {};
    file.bfType = 0x4D42;  // "BM"
    // A 24-bit BI_RGB image has no color table, so the pixels follow the two headers directly.
    file.bfOffBits = sizeof file + sizeof info.bmiHeader;
    file.bfSize = file.bfOffBits + imageSize;
    std::ofstream out(std::filesystem::path(path), std::ios::binary);
    out.write(reinterpret_cast<const char*>(&file), sizeof file);
    out.write(reinterpret_cast<const char*>(&info.bmiHeader), sizeof info.bmiHeader);
    out.write(static_cast<const char*>(bits), imageSize);
    // The original object goes back into the DC before the bitmap is deleted.
    SelectObject(memory, old);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return copied && out.good();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        std::fputs("usage: vantrel-window-shot DIRECTORY OUT.bmp\n", stderr);
        return 2;
    }
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);
    vantrel::TApplicationWindow application;
    vantrel::TScanWindow form(vantrel::DefaultPlatform(), application.Handle);
    application.SetMainWindow(form.Handle);
    form.Show();
    SetWindowTextW(form.DirectoryBox, argv[1]);
    // Lets the window paint before Start is clicked, then waits longer so the scan results show.
    Settle(form, 500);
    SendMessageW(form.StartButton, BM_CLICK, 0, 0);
    Settle(form, 1000);
    const bool saved = SaveWindow(form.Handle, argv[2]);
    CoUninitialize();
    // Exit codes are 0 when saved, 1 when the copy or write failed, and 2 for bad usage.
    return saved ? 0 : 1;
}
