// The family rules, the lead-in forms and the loader names, as data.
#include "lisp/FamilyRuleTable.h"

namespace vantrel {

namespace {

// The rules, written from what the variants do. Each piece is a step of the
// infection that all variants of a kind need, whatever their layout and names.
//
// Steps several rules share. The support folder is found through base.dcl,
// which is always in it, and the file name stripped off.
constexpr std::string_view kFindBaseDcl = "( findfile \"base.dcl\" )";
constexpr std::string_view kStripFileName = "( substr ?path 1 ( - ( strlen ?path ) 8 ) )";
// A line-by-line copy of one file into another.
constexpr std::string_view kCopyLoop = "( while ( setq ?line ( read-line ?in ) ) ( write-line ?line ?out ) )";
// Writing a (load "NAME") line built with (chr 34) into a file opened for appending.
constexpr std::string_view kOpenToAppend = "( open ? \"a\" )";
constexpr std::string_view kWriteLoadLine =
    "( write-line ( strcat \"(load\" | \"(load \" ( chr 34 ) <loader-name> ( chr 34 ) \")\" ) ? )";

constexpr std::array<TFamilyRule, 6> kRules = {{
    {"startup-base-dcl-copy",
     "s::startup finds the support folder through base.dcl, takes the drawing's name and copies "
     "a LISP file line by line into the support or the drawing folder",
     {"( defun | defun-q s::startup", kFindBaseDcl, kStripFileName, "( getvar \"dwgname\" )", kCopyLoop},
     4},
    {"startup-load-line-writer",
     "s::startup opens a file for appending and writes a (load \"...\") line built with (chr 34) into it",
     {"( defun | defun-q s::startup", kOpenToAppend, kWriteLoadLine},
     0},
    {"drive-a-acad-copy",
     "a two-file copy routine that only runs for drive A:, a line-by-line copy, \"a:\\\\acad.lsp\" "
     "as a target, and a routine that erases the whole drawing",
     {"( defun ? ( ? ? / ? ? ? ) ( if ( = ? \"A\" )", kCopyLoop, "( command \"erase\" \"all\" \"\" )",
      "\"a:\\\\acad.lsp\""},
     12},
    {"startup-mnl-doc-appender",
     "s::startup appends the code to <menu>doc.lsp and <menu>.mnl unless their last line already "
     "carries the infection mark, which it looks for with wcmatch",
     {"( defun | defun-q s::startup", "( strcat ? \"doc.lsp\" )", "( strcat ? \".mnl\" )",
      "( wcmatch ( while ( setq ?line ( read-line ? ) ) ( setq ?last ?line ) ) ? )"},
     6},
    {"base-dcl-startup-file-copy",
     "finds the support folder through base.dcl, reads the drawing's name or folder and copies a LISP "
     "file line by line to a start-up file's name, in this order anywhere in the file, hook or not",
     {kFindBaseDcl, kStripFileName, "( getvar \"dwgname\" | \"dwgprefix\" )", "<start-up-file>", kCopyLoop},
     kAnyDistance},
    {"base-dcl-load-line-writer",
     "finds the support folder through base.dcl, then opens a file for appending and writes a "
     "(load \"...\") line built with (chr 34) into it, anywhere after, hook or not",
     {kFindBaseDcl, kStripFileName, kOpenToAppend, kWriteLoadLine},
     kAnyDistance},
}};

constexpr std::array<std::string_view, 3> kLeadIns = {
    "( setq ?old ( getvar \"cmdecho\" ) )",
    "( setvar \"cmdecho\" 0 )",
    // A start-up hook's local variables, left when its defun line is lost.
    "( / <symbols> )",
};

constexpr std::array<std::string_view, 3> kLoaderNames = {"acadiso", "acadapp", "acadappcad"};

}  // namespace

std::span<const TFamilyRule> FamilyRules() {
    return kRules;
}

std::span<const std::string_view> FamilyLeadIns() {
    return kLeadIns;
}

std::span<const std::string_view> LoaderNames() {
    return kLoaderNames;
}

}  // namespace vantrel
