// What vantrel-scan needs of the system it runs on beyond the file services:
// its arguments, its standard output and error, stop requests and name
// patterns. ConsolePosix.cpp or ConsoleWin.cpp, chosen by CMake.
#pragma once

#include <atomic>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::cli {

/// The arguments after the program's name, as UTF-8 (on Windows read as
/// UTF-16 from the system, whatever the code page).
std::vector<std::string> ProgramArguments(int argc, char** argv);

/// Writes UTF-8 text to standard output: shown as characters on a console,
/// passed on as UTF-8 bytes to a pipe or file. False on failure, the
/// system's error number in `error`.
bool WriteStdout(std::string_view text, int& error);
/// Whether the program was given a standard output at all (a program started
/// with none, as a scheduled task may be, has nowhere to print its log).
bool StandardOutputOpen();
/// The same for standard error; failures are not reported.
void WriteStderr(std::string_view text);
/// The system's text for an error number from WriteStdout.
std::string OutputErrorText(int error);
/// Whether an error number from WriteStdout says that standard output is a
/// pipe whose reader has gone (vantrel-scan ... | head).
bool IsClosedPipe(int error);
/// Ends the program as programs end when the reader of their output has gone:
/// killed by SIGPIPE on POSIX systems (status 141 in a shell); on Windows,
/// exit status 2, quietly.
[[noreturn]] void EndOnClosedPipe();

/// The folder `path` (as the walk takes it: "" for the root) made absolute,
/// with no "." or ".." names: the folders above its last name resolved, the
/// last name kept as it is, so that a link there is not followed. "" for the
/// root. False, the system's error number in `error`, when a folder above it
/// cannot be resolved.
bool AbsoluteFolder(const std::string& path, std::string& absolute, int& error);

/// Whether standard error is a terminal (a console), and its width in columns.
bool StderrIsTerminal();
std::size_t TerminalWidth();

/// Installs the stop handlers: the first interrupt (SIGINT, Ctrl-C,
/// Ctrl-Break) or termination request (SIGTERM, a closed console) sets `stop`;
/// a second interrupt ends the program at once.
void InstallStopHandlers(std::atomic<bool>& stop);
/// 0 while no stop was asked for; else the exit status it calls for (130
/// interrupt, 143 termination).
int StopExitStatus();
/// What asked for the stop ("SIGINT", "Ctrl-C", ...), for the message.
const char* StopCause();

/// Whether `text` matches the shell pattern `pattern` (*, ?, [...]).
bool MatchPattern(const std::string& pattern, const std::string& text);

/// Breaks a time down as UTC.
void UtcTime(std::time_t time, std::tm& out);

/// This process's number.
unsigned long ProcessId();

}  // namespace vantrel::cli
