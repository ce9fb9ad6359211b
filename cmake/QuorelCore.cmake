# quorel_core_library(NAME <name> [DEPS <targets...>])
# Builds every .cpp of the calling folder into the static library quorel_core_<name>,
# with src/ on the include path so headers are included as "core/<concern>/<file>.hpp".
function(quorel_core_library)
  cmake_parse_arguments(ARG "" "NAME" "DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(_target quorel_core_${ARG_NAME})
  if(NOT _srcs)
    # Headers only (or a folder still being written): an interface library.
    add_library(${_target} INTERFACE)
    target_include_directories(${_target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    if(ARG_DEPS)
      target_link_libraries(${_target} INTERFACE ${ARG_DEPS})
    endif()
    return()
  endif()
  add_library(${_target} STATIC ${_srcs})
  target_include_directories(${_target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${_target} PRIVATE -Wall -Wextra)
  if(ARG_DEPS)
    target_link_libraries(${_target} PUBLIC ${ARG_DEPS})
  endif()
endfunction()

# quorel_python_package(NAME <package> DEPS <targets...>)
# Builds one Python extension module from every .cpp of the calling folder and its subfolders
# (the engine keeps a folder per stage) and puts it where
# both the wheel and a source-tree run expect it: <package>/__init__<ext-suffix>.
function(quorel_python_package)
  cmake_parse_arguments(ARG "" "NAME" "DEPS" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(SORT _srcs)
  pybind11_add_module(${ARG_NAME} MODULE ${_srcs})
  target_link_libraries(${ARG_NAME} PRIVATE quorel_pycommon ${ARG_DEPS})
  target_compile_options(${ARG_NAME} PRIVATE -Wall -Wextra)
  set_target_properties(${ARG_NAME} PROPERTIES
    OUTPUT_NAME "__init__"
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/python/${ARG_NAME})
  install(TARGETS ${ARG_NAME} LIBRARY DESTINATION ${ARG_NAME})
endfunction()
