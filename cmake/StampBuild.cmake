# Writes OUT, a source file holding the build label: LABEL when given, else
# the source revision of SOURCE_DIR's git checkout, else nothing. The file is
# replaced only when its text changes, so an unchanged label rebuilds
# nothing.
if(NOT LABEL)
  execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse HEAD
                  OUTPUT_VARIABLE LABEL OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0)
    set(LABEL "")
  endif()
endif()
# The label lands in a C++ string literal: keep only the characters a
# revision or version name is made of.
string(REGEX REPLACE "[^A-Za-z0-9._+-]" "" LABEL "${LABEL}")
file(WRITE "${OUT}.tmp"
  "// Written by the build: the label of the source this program was built from.\n"
  "namespace dovand::cmd {\n"
  "extern const char kBuildStamp[];\n"
  "const char kBuildStamp[] = \"${LABEL}\";\n"
  "}  // namespace dovand::cmd\n")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUT}.tmp" "${OUT}")
file(REMOVE "${OUT}.tmp")
