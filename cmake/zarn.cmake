# Shared third-party dependencies every library may use.
add_library(zarn_deps INTERFACE)
target_link_libraries(zarn_deps INTERFACE
  PkgConfig::BDWGC PkgConfig::GMP PkgConfig::PCRE2 PkgConfig::RE2 PkgConfig::ICU
  OpenSSL::SSL OpenSSL::Crypto nlohmann_json::nlohmann_json ZLIB::ZLIB Threads::Threads gmpxx)
target_compile_definitions(zarn_deps INTERFACE GC_THREADS PCRE2_CODE_UNIT_WIDTH=8)
target_include_directories(zarn_deps INTERFACE ${CMAKE_SOURCE_DIR}/src)

# zarn_library(NAME [DEPS lib...]): a static library of every .cpp file in the calling folder
# (and its private subfolders that have no CMakeLists.txt of their own).
function(zarn_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  # Leave out sources of nested folders that are libraries of their own.
  file(GLOB_RECURSE nested CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(n ${nested})
    get_filename_component(ndir ${n} DIRECTORY)
    list(FILTER srcs EXCLUDE REGEX "^${ndir}/")
  endforeach()
  if(NOT srcs)
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp "// no sources yet\n")
    set(srcs ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
  endif()
  add_library(${name} STATIC ${srcs})
  target_link_libraries(${name} PUBLIC zarn_deps ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY ZARN_ALL_LIBS ${name})
endfunction()

# Links every zarn library (whole archives, so start-up registrations are kept).
function(zarn_link_all target)
  get_property(libs GLOBAL PROPERTY ZARN_ALL_LIBS)
  target_link_libraries(${target} PRIVATE -Wl,--whole-archive ${libs} -Wl,--no-whole-archive zarn_deps)
endfunction()
