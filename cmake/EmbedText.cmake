# embed_text_files(TARGET target NAMESPACE ns FILES name=path ...)
#
# Turns text files into a generated C++ source that defines, for each
# name=path pair, `std::string_view ns::name()` returning the file's bytes.
# The source is regenerated whenever a text file changes, so documentation
# stays in plain text files instead of C++ string literals. A target may embed
# several sets, each under a namespace of its own.
function(embed_text_files)
  cmake_parse_arguments(ARG "" "TARGET;NAMESPACE;HEADER" "FILES" ${ARGN})
  string(REPLACE "::" "_" source_name "${ARG_TARGET}_${ARG_NAMESPACE}")
  set(out_cpp ${CMAKE_CURRENT_BINARY_DIR}/${source_name}_embedded.cpp)
  set(inputs)
  set(pairs)
  foreach(pair IN LISTS ARG_FILES)
    string(REPLACE "=" ";" parts "${pair}")
    list(GET parts 0 name)
    list(GET parts 1 path)
    get_filename_component(path "${path}" ABSOLUTE)
    list(APPEND inputs ${path})
    list(APPEND pairs "${name}=${path}")
  endforeach()
  string(REPLACE ";" "|" pairs_arg "${pairs}")
  add_custom_command(
    OUTPUT ${out_cpp}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out_cpp} -DNAMESPACE=${ARG_NAMESPACE}
            -DHEADER=${ARG_HEADER} "-DPAIRS=${pairs_arg}"
            -P ${PROJECT_SOURCE_DIR}/cmake/EmbedTextRun.cmake
    DEPENDS ${inputs} ${PROJECT_SOURCE_DIR}/cmake/EmbedTextRun.cmake
    COMMENT "Embedding text files into ${ARG_TARGET}"
    VERBATIM)
  target_sources(${ARG_TARGET} PRIVATE ${out_cpp})
endfunction()
