# Turns files into C++ byte arrays, so the program carries them without reading anything at
# run time. Run as a script:
#   cmake -DOUTPUT=<file.cpp> -DNAMESPACE=<ns> -DINPUT_DIR=<dir> -DFILES=<a.png,b.png> -P embed_files.cmake
# Each file becomes `const unsigned char <stem>[]` and `const std::size_t <stem>_size`, its
# stem with every character outside [A-Za-z0-9] turned into an underscore.
string(REPLACE "," ";" files "${FILES}")
set(body "// Generated from ${INPUT_DIR} by embed_files.cmake; do not edit.\n")
string(APPEND body "#include <cstddef>\n\nnamespace ${NAMESPACE} {\n")
foreach(file IN LISTS files)
    get_filename_component(stem "${file}" NAME_WE)
    string(MAKE_C_IDENTIFIER "${stem}" symbol)
    file(READ "${INPUT_DIR}/${file}" hex HEX)
    string(LENGTH "${hex}" hex_length)
    math(EXPR size "${hex_length} / 2")
    # Sixty-four bytes a line keeps the generated file readable in an editor.
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){64})" "\\1\n" bytes "${bytes}")
    string(APPEND body "extern const unsigned char ${symbol}[] = {\n${bytes}};\n")
    string(APPEND body "extern const std::size_t ${symbol}_size = ${size};\n")
endforeach()
string(APPEND body "} // namespace ${NAMESPACE}\n")
# Rewriting an unchanged file would rebuild the library for nothing.
if(EXISTS "${OUTPUT}")
    file(READ "${OUTPUT}" old)
    if(old STREQUAL body)
        return()
    endif()
endif()
file(WRITE "${OUTPUT}" "${body}")
