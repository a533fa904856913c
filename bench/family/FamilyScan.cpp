// Runs the family rules, or for comparison the reading pass alone, over LISP
// sources. Used by bench/family.sh and by `make corpus-scan`.
//
//   vantrel-family-scan [--family | --full | --lines | --tokens] PATH...
//
// --family (the default) runs the reading pass, looking for the family texts,
// on each ".LSP"/".MNL" file below the paths and MatchFamily on those that
// hold one, as a scanner would; --full runs MatchFamily on every file. Both print one line per
// file for which a rule holds or loader lines are found, then a summary
// "files N matched M with-loader-lines L", and exit 1 when anything was found.
// --lines reads each file with the reading pass only, --tokens with the
// tokenizer only: both print the count of lines or tokens read, for timing.
#include "lisp/FamilyRules.h"
#include "scan/SourceRepair.h"
#include "lisp/LispTokens.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace vantrel;

// A file read through the C library: this driver runs outside the scanner's
// walk, so it opens files by path, the same way for every mode it times.
class TStdioInput : public TInputFile {
public:
    explicit TStdioInput(const std::string& path) : File_(std::fopen(path.c_str(), "rb")) {
        if (!File_) throw std::runtime_error("cannot open " + path);
    }
    ~TStdioInput() override { Close(); }
    std::size_t Read(char* buffer, std::size_t size) override {
        std::size_t count = std::fread(buffer, 1, size, File_);
        if (count == 0 && std::ferror(File_)) throw std::runtime_error("cannot read");
        return count;
    }
    void Close() override {
        if (File_) std::fclose(File_);
        File_ = nullptr;
    }

private:
    std::FILE* File_;
};

bool IsLispSource(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; });
    return ext == ".LSP" || ext == ".MNL";
}

void Collect(const std::string& arg, std::vector<std::string>& files) {
    std::filesystem::path path(arg);
    if (std::filesystem::is_directory(path)) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(path))
            if (entry.is_regular_file() && IsLispSource(entry.path())) files.push_back(entry.path().string());
    } else {
        files.push_back(arg);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = "--family";
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '-' && argv[i][1] == '-')
            mode = argv[i];
        else
            Collect(argv[i], files);
    }
    if (files.empty() ||
        (mode != "--family" && mode != "--full" && mode != "--lines" && mode != "--tokens")) {
        std::fprintf(stderr, "usage: vantrel-family-scan [--family | --full | --lines | --tokens] PATH...\n");
        return 2;
    }
    std::sort(files.begin(), files.end());
    std::uint64_t count = 0, matched = 0, withLoaders = 0;
    for (const std::string& file : files) {
        auto in = std::make_unique<TStdioInput>(file);
        if (mode == "--lines") {
            count += static_cast<std::uint64_t>(ReadLispSource(*in).LineNumber);
        } else if (mode == "--tokens") {
            TLispTokenizer tokens(*in);
            TLispToken token;
            while (tokens.Next(token)) ++count;
        } else {
            TFamilyMatch match;
            if (mode == "--full" || ReadLispSource(*in, true).FamilyText) {
                if (mode == "--family") {
                    in->Close();
                    in = std::make_unique<TStdioInput>(file);
                }
                match = MatchFamily(*in);
            }
            ++count;
            if (match.Found) {
                ++matched;
                std::printf("%s: rule %s, virus code from line %lld, %lld user lines before it\n",
                            file.c_str(), match.Rule.c_str(), static_cast<long long>(match.StartLine),
                            static_cast<long long>(match.KeptNonBlankLines));
            }
            if (!match.LoaderLines.empty()) {
                ++withLoaders;
                std::printf("%s: loader lines", file.c_str());
                for (std::int64_t line : match.LoaderLines)
                    std::printf(" %lld", static_cast<long long>(line));
                std::printf("\n");
            }
        }
        in->Close();
    }
    if (mode == "--family" || mode == "--full") {
        std::printf("files %llu matched %llu with-loader-lines %llu\n",
                    static_cast<unsigned long long>(count), static_cast<unsigned long long>(matched),
                    static_cast<unsigned long long>(withLoaders));
        return matched + withLoaders > 0 ? 1 : 0;
    }
    std::printf("%llu\n", static_cast<unsigned long long>(count));
    return 0;
}
