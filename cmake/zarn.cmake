# Shared third-party dependencies every library may use.
find_library(ZARN_GMPXX NAMES libgmpxx.a gmpxx)
add_library(zarn_deps INTERFACE)
target_link_libraries(zarn_deps INTERFACE
  PkgConfig::BDWGC PkgConfig::GMP PkgConfig::PCRE2 PkgConfig::RE2 PkgConfig::ICU
  OpenSSL::SSL OpenSSL::Crypto nlohmann_json::nlohmann_json ZLIB::ZLIB Threads::Threads ${ZARN_GMPXX})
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

# zarn_early_libraries(target): start-up time goes mostly to the dynamic loader looking up
# each relocated symbol in the loaded objects, in their load order. Listing first the
# objects that most look-ups end in (counted with LD_DEBUG=bindings on hello.zjs; many are
# libraries of libraries) roughly halves that time. Names missing on this system are left
# out; sanitizer builds keep their runtime first instead.
set(ZARN_EARLY_LIBRARIES
  libstdc++.so.6 libc.so.6)
function(zarn_early_libraries target)
  if(ZARN_SANITIZE OR ZARN_TSAN)
    return()
  endif()
  set(found)
  foreach(lib ${ZARN_EARLY_LIBRARIES})
    string(MAKE_C_IDENTIFIER "ZARN_EARLY_${lib}" var)
    find_library(${var} NAMES ${lib})
    if(${var})
      list(APPEND found "-l:${lib}")
    endif()
  endforeach()
  target_link_options(${target} PRIVATE -Wl,-O1 -Wl,-z,pack-relative-relocs -Wl,--push-state,--no-as-needed ${found} -Wl,--pop-state)
endfunction()

# zarn_prefer_static(TARGET name...): in the link libraries of a pkg-config target, uses
# Debian's static archive lib<name>.a in place of lib<name>.so for each name given, when it
# is installed. Only for libraries no other shared library of the binary loads again:
# each shared library less is one less for the dynamic loader at every start.
function(zarn_prefer_static target)
  get_target_property(libs ${target} INTERFACE_LINK_LIBRARIES)
  set(names ${ARGN})
  set(out)
  foreach(l ${libs})
    set(use "${l}")
    if(l MATCHES "^(.*)/lib([^/]+)\\.so$")
      set(archive "${CMAKE_MATCH_1}/lib${CMAKE_MATCH_2}.a")
      list(FIND names "${CMAKE_MATCH_2}" at)
      if(at GREATER -1 AND EXISTS "${archive}")
        set(use "${archive}")
      endif()
    endif()
    list(APPEND out "${use}")
  endforeach()
  set_target_properties(${target} PROPERTIES INTERFACE_LINK_LIBRARIES "${out}")
endfunction()

# zarn_static_or_shared(OUT name...): lib<name>.a for each name where Debian ships it,
# else the shared library's name.
function(zarn_static_or_shared out)
  set(libs)
  foreach(n ${ARGN})
    string(MAKE_C_IDENTIFIER "ZARN_STATIC_${n}" var)
    find_library(${var} NAMES lib${n}.a ${n})
    if(${var})
      list(APPEND libs ${${var}})
    else()
      list(APPEND libs ${n})
    endif()
  endforeach()
  set(${out} ${libs} PARENT_SCOPE)
endfunction()

# zarn_prefer_static_imported(TARGET...): the same for imported library targets (those
# find_package modules make), swapping each one's shared library for the archive beside it.
function(zarn_prefer_static_imported)
  foreach(target ${ARGN})
    get_target_property(loc ${target} IMPORTED_LOCATION)
    if(loc MATCHES "^(.*)/lib([^/]+)\\.so(\\.[0-9.]*)?$")
      set(archive "${CMAKE_MATCH_1}/lib${CMAKE_MATCH_2}.a")
      if(EXISTS "${archive}")
        set_target_properties(${target} PROPERTIES IMPORTED_LOCATION "${archive}")
      endif()
    endif()
  endforeach()
endfunction()

# zarn_link_static_first(TARGET name...): links lib<name>.a into TARGET ahead of the shared
# libraries its dependencies name, for the archives too large to copy into every test
# program (ICU's data is 31 MB); the shared library is then left out as not needed.
function(zarn_link_static_first target)
  set(archives)
  foreach(n ${ARGN})
    string(MAKE_C_IDENTIFIER "ZARN_ARCHIVE_${n}" var)
    find_library(${var} NAMES lib${n}.a)
    if(${var})
      list(APPEND archives ${${var}})
    endif()
  endforeach()
  target_link_libraries(${target} PRIVATE ${archives})
endfunction()
