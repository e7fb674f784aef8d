# Turns one file into a C++ source that hands its bytes out as a std::string_view, so the program
# carries the file inside itself and works when only the executable is shipped.
#
#   cmake -DINPUT=file -DOUTPUT=file.cpp -DHEADER=include/path.h -DNAMESPACE=a::b -DFUNCTION=name
#         -P embed_file.cmake
#
# The bytes become a char array (no raw string: the file may hold any text, and compilers limit
# the length of one literal). The source is rewritten only when its text changes, so an unchanged
# file recompiles nothing.
foreach(var INPUT OUTPUT HEADER NAMESPACE FUNCTION)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_file.cmake: ${var} is not set")
  endif()
endforeach()

file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
# Thirty-two bytes a line.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(('\\\\x..',){32})" "\\1\n    " bytes "${bytes}")
get_filename_component(input_name "${INPUT}" NAME)

file(WRITE "${OUTPUT}.tmp" "// Generated at build time from ${input_name} by cmake/embed_file.cmake: do not edit.
#include \"${HEADER}\"

namespace ${NAMESPACE} {

namespace {
// ${size} bytes and a terminating zero, so that an empty file still makes an array.
const char BYTES[] = {
    ${bytes}'\\0'};
}  // namespace

std::string_view ${FUNCTION}() { return std::string_view(BYTES, sizeof BYTES - 1); }

}  // namespace ${NAMESPACE}
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
