# Writes OUTPUT: a C++ source holding the PEM text of every INPUT_DIR/*.crt, in name order, as
# kBuiltinRootsPem.
file(GLOB roots "${INPUT_DIR}/*.crt")
list(SORT roots)
set(hex "")
foreach(root IN LISTS roots)
  file(READ "${root}" one HEX)
  string(APPEND hex "${one}0a")  # a line feed between files that lack a final one
endforeach()
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUTPUT}" "// Generated from ${INPUT_DIR}/*.crt; do not edit.\n#include <cstddef>\nnamespace zelp::tls {\n"
     "extern const unsigned char kBuiltinRootsPem[] = {${bytes}};\n"
     "extern const std::size_t kBuiltinRootsPemSize = ${size};\n}\n")
