# kiv_generate_l10n(TARGET target CATALOGUE file.yaml HEADER path/in/gen.h)
# Generates a string table class from its catalogue at build time and adds it to the target.
function(kiv_generate_l10n)
  cmake_parse_arguments(L "" "TARGET;CATALOGUE;HEADER" "" ${ARGN})
  set(tool ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../tools/gen_l10n.py)
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/gen)
  string(REGEX REPLACE "\\.h$" "" base ${L_HEADER})
  add_custom_command(
    OUTPUT ${out_dir}/${base}.h ${out_dir}/${base}.cpp
    COMMAND ${QV_PYTHON} ${tool} --catalogue ${L_CATALOGUE} --out ${out_dir}
    DEPENDS ${L_CATALOGUE} ${tool}
    COMMENT "Generating string table ${L_HEADER}"
    VERBATIM)
  target_sources(${L_TARGET} PRIVATE ${out_dir}/${base}.h ${out_dir}/${base}.cpp)
  target_include_directories(${L_TARGET} PUBLIC ${out_dir})
endfunction()
