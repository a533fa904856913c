// The NT declarations the Windows platform uses that MinGW's headers leave
// out: open dispositions and options of NtCreateFile, the information classes
// and flags of NtSetInformationFile, and the rename record it takes.
#pragma once

#include <windows.h>
#include <winternl.h>

namespace vantrel::win {

constexpr ULONG kFileOpen = 0x1;               // FILE_OPEN
constexpr ULONG kFileCreate = 0x2;             // FILE_CREATE
constexpr ULONG kFileOpenIf = 0x3;             // FILE_OPEN_IF
constexpr ULONG kDirectoryFile = 0x1;          // FILE_DIRECTORY_FILE
constexpr ULONG kSynchronousIo = 0x20;         // FILE_SYNCHRONOUS_IO_NONALERT
constexpr ULONG kNonDirectoryFile = 0x40;      // FILE_NON_DIRECTORY_FILE
constexpr ULONG kOpenForBackup = 0x4000;       // FILE_OPEN_FOR_BACKUP_INTENT
constexpr ULONG kOpenReparsePoint = 0x200000;  // FILE_OPEN_REPARSE_POINT

// FILE_INFORMATION_CLASS values.
constexpr int kFileRenameInformation = 10;
constexpr int kFileLinkInformation = 11;
constexpr int kFileDispositionInformation = 13;
constexpr int kFileDispositionInformationEx = 64;
constexpr int kFileRenameInformationEx = 65;

// Flags of the Ex forms (Windows 10 1709 and later).
constexpr DWORD kDispositionDelete = 0x1;
constexpr DWORD kDispositionPosixSemantics = 0x2;
constexpr DWORD kDispositionIgnoreReadOnly = 0x10;
constexpr DWORD kRenameReplaceIfExists = 0x1;
constexpr DWORD kRenamePosixSemantics = 0x2;
constexpr DWORD kRenameIgnoreReadOnly = 0x40;

/// FILE_RENAME_INFORMATION and FILE_LINK_INFORMATION, plain and Ex.
struct TFileRenameInformation {
    union {
        BOOLEAN ReplaceIfExists;
        ULONG Flags;  // the Ex form
    };
    HANDLE RootDirectory;
    ULONG FileNameLength;
    WCHAR FileName[1];
};

// Declared with the information class as a plain number, which the classes
// above are.
extern "C" NTSTATUS NTAPI NtSetInformationFile(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, int);

}  // namespace vantrel::win
