# cmake -DINPUT=file.mo -DOUTPUT=file.cpp -P EmbedCatalogue.cmake: the bytes of
# a compiled catalogue as the array vantrel::kChineseCatalogue.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT}
     "// Generated from po/zh_CN.po at build time: do not edit.\n#include <cstddef>\n\nnamespace vantrel {\n"
     "extern const unsigned char kChineseCatalogue[];\nextern const std::size_t kChineseCatalogueSize;\n"
     "const unsigned char kChineseCatalogue[] = {\n${bytes}0};\n"
     "const std::size_t kChineseCatalogueSize = ${size};\n}  // namespace vantrel\n")
