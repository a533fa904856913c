// libFuzzer target: the LISP tokenizer and the family matcher on arbitrary
// bytes, checked against a reference split after every run. The first byte
// seeds the sizes in which the bytes are handed out (0: whole blocks).
#include "LispTokensCheck.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string problem = vantrel::fuzz::CheckLispTokens(bytes, data[0]);
    if (!problem.empty()) {
        std::fprintf(stderr, "invariant broken: %s\n", problem.c_str());
        std::abort();
    }
    return 0;
}
