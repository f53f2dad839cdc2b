# Writes OUTPUT: a C++ source holding the bytes of INPUT as kBuiltinRootsPem.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUTPUT}" "// Generated from ${INPUT}; do not edit.\n#include <cstddef>\nnamespace zelp::tls {\n"
     "extern const unsigned char kBuiltinRootsPem[] = {${bytes}};\n"
     "extern const std::size_t kBuiltinRootsPemSize = ${size};\n}\n")
