// The texts a person reads, in the user's language: English (the texts as
// written in the sources) or Simplified Chinese (the catalogue po/zh_CN.po).
// On Linux the language comes from LANGUAGE, LC_ALL, LC_MESSAGES and LANG
// through GNU gettext, the catalogue from share/locale; on Windows from the
// user's UI language, the catalogue built into the program.
//
// The log's action texts (已删除: ...) and the machine formats (--json, the
// quarantine's manifest) are never passed through here: they read the same
// in every language.
#pragma once

#include <initializer_list>
#include <string>

/// Marks a text for the catalogue where it is defined (a constant) and
/// translated later with Tr; the catalogue check extracts texts marked so.
#define N_(text) text

namespace vantrel {

/// Chooses the user's language and opens the catalogue; a program calls it
/// once, first thing. Only the messages' locale changes: numbers, character
/// classes and byte handling stay those of the "C" locale.
void SetUpMessages();

/// Back to English, the texts as written, whatever the locale (for a
/// machine format such as --json, whose values are English).
void UseEnglishMessages();

/// The catalogue's text for `text` in the chosen language; `text` itself for
/// English, before SetUpMessages, or when the catalogue lacks it.
const char* Tr(const char* text);

/// Tr(format) with each "%s" replaced by the next argument, or "%N$s" by
/// argument N (so that a language may change their order); "%%" is "%".
/// Numbers are passed as text (std::to_string).
std::string TrFormat(const char* format, std::initializer_list<std::string> args);

/// Whether the chosen language is Chinese.
bool ChineseMessages();

}  // namespace vantrel
