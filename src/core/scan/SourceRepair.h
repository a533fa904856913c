// The LISP source scanner and repair: reads a ".LSP" or ".MNL" source line by
// line for the virus code, cuts an infected file back to the lines before it
// (or moves it to its backup name when only blank lines precede it), and
// removes the line by which the virus copies its container into place.
//
// A repair is never half visible: the repaired file is written beside the
// original and put in its place in one step, after the original got its
// backup name. The file is held under a lock while it is examined and repaired.
#pragma once

#include "scan/FileActions.h"
#include "platform/Platform.h"
#include "scan/RepairDiff.h"
#include "scan/ScanLog.h"
#include "base/Sha256.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vantrel {

/// What the reading pass found in one file.
struct TLispScanState {
    std::int64_t LineNumber = 0;       ///< 1-based number of the line last read
    bool TextSeen = false;             ///< a line read so far has a byte above 32
    std::int64_t StartLine = 0;        ///< number of the last start-marker line read; 0 if none
    bool KeptText = false;             ///< a line with a byte above 32 precedes that start-marker line
    bool StartSeen = false;            ///< a start marker was read
    bool BodySeen = false;             ///< a body marker was read after a start marker
    bool Infected = false;             ///< an end marker was read after a body marker
    std::int64_t CopyIndex = -1;       ///< 0-based line index of the last copy line read
    std::int64_t FirstCopyIndex = -1;  ///< 0-based line index of the first copy line read
    bool CopyFound = false;            ///< a copy line was read
    // What a report of the finding shows:
    std::uint64_t StartOffset = 0;       ///< where the start-marker line at StartLine begins in the file
    TMarkerLine Start, Body, End;        ///< the start line in force, the body and end lines that followed it
    std::vector<TMarkerLine> CopyLines;  ///< the first kMaxReportedCopyLines copy lines
    std::int64_t CopyLineCount = 0;      ///< every copy line read
    /// With `watchFamily`: a text the family rules need (FamilyNeedles) stood
    /// in what was read; without it, false.
    bool FamilyText = false;
};

/// Adds `names` (lower case, without extension) to the loader names the
/// family rules look for in `learning`, and them and `needles` (texts that
/// added family rules need, FamilyNeedles) to its reading filter. A name
/// already there or built in, or one the reading pass cannot look for
/// (shorter than two bytes, or with a blank or a byte outside printable
/// ASCII), is left out; so is a needle cut to TPairFilter::kMaxNeedle bytes
/// that is shorter than two or has bytes other than printable ASCII and TAB.
void AddLoaderNames(TFamilyLearning& learning, std::span<const std::string> names,
                    std::span<const std::string> needles);

/// The reading pass: reads `in` line by line until its end or until the line
/// that confirms the virus, and returns what it found. With `watchFamily`,
/// also looks for the family rules' texts on its way, so the rules need no
/// pass of their own over a file without them. Throws EInOutError.
TLispScanState ReadLispSource(TInputFile& in, bool watchFamily = false);

/// Lines to leave out of a rewritten source: copy lines (found by their
/// text) and the lines with the given 1-based numbers (loader lines).
struct TDroppedLines {
    bool CopyLines = false;
    std::vector<std::int64_t> Numbers;  ///< ascending
    bool Any() const { return CopyLines || !Numbers.empty(); }
};

/// Writes the bytes of `original` before line `startLine` (lines as the
/// reading pass splits them) into `out` as they are, line ends included,
/// leaving out the lines `drop` names, each with its own line end. Returns the
/// number of lines left out. With `removed`, the left-out lines (their bytes
/// in the file, line ends included) are hashed into it; with `cutOffset`, the
/// offset where line `startLine` begins is stored there; with `diff`, every
/// line of the file is passed to it, those from `startLine` on (read to the
/// end of the text) as removed.
std::int64_t WriteCutBack(TFile& original, std::int64_t startLine, const TDroppedLines& drop,
                          TOutputFile& out, TSha256* removed = nullptr, std::uint64_t* cutOffset = nullptr,
                          TDiffBuilder* diff = nullptr);

/// Writes `original` without the lines `drop` names into `out`, each removed
/// with its own line end; every other byte stays as it is, line ends, a last
/// line without one and what follows a Ctrl-Z included. Returns the number of
/// lines removed. With `removed`, the removed bytes are hashed into it; with
/// `diff`, every line of the text is passed to it.
std::int64_t WriteWithoutLines(TFile& original, const TDroppedLines& drop, TOutputFile& out,
                               TSha256* removed = nullptr, TDiffBuilder* diff = nullptr);

/// Examines the source `name` of `folder`, open as `file` (its full path is
/// `path`), and repairs it, reporting Checking first, then Deleted /
/// DeleteFailed when it is all virus code (moved to its backup name), Cleaned
/// for a cut-back and again for a copy-line removal. This form runs the
/// marker rules only; the next one runs the family rules after them unless
/// the options turn them off. The family rules find virus code the markers
/// miss (cut back, or moved to the backup name, like the markers' finds) and
/// loader lines, which are removed like copy lines. Throws EInOutError (a
/// cut-back failed: the original stays at its name) or EStringListError (a
/// copy-line removal failed: "Cannot open file ..." when reading, "Cannot
/// create file ..." when writing), which end the scan.
void ScanLispSource(TFolder& folder, const std::string& name, TFile& file, const std::string& path,
                    TScanLog& log, TPlatform& fs);
/// The same with the options and the common event part of `context` (see
/// TCheckOptions for the dry run; events carry their reasons and SHA-256).
void ScanLispSource(TFolder& folder, const std::string& name, TFile& file, const TActionContext& context);

}  // namespace vantrel
