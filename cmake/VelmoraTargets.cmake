# Shared build settings and helpers for the subsystem libraries and tests.

# Warnings of our own code. Third-party targets (whisper.cpp, ggml) keep their
# own flags. -Wconversion means the same under both compilers: clang's also
# turns on -Wsign-conversion, which GCC's leaves out for C++.
option(VELMORA_WERROR "Turn warnings of our own targets into errors (scripts/test sets it in CI)" OFF)
set(VELMORA_WARNINGS -Wall -Wextra -Wshadow -Wconversion -Wno-missing-field-initializers
    $<$<CXX_COMPILER_ID:Clang>:-Wno-sign-conversion>)
if(VELMORA_WERROR)
  list(APPEND VELMORA_WARNINGS -Werror)
endif()

# velmora_warnings(<target>): our warning set on one target's own sources.
function(velmora_warnings target)
  get_target_property(type ${target} TYPE)
  get_target_property(imported ${target} IMPORTED)
  if(imported OR type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
    return()
  endif()
  get_target_property(options ${target} COMPILE_OPTIONS)
  if(options AND "-Wshadow" IN_LIST options)
    return()  # already has them
  endif()
  target_compile_options(${target} PRIVATE ${VELMORA_WARNINGS})
endfunction()

# velmora_warnings_in(<folder>): every target defined in this folder and the
# folders below it, third_party's left out. The top-level list file calls it
# last, so no target of ours is missed, whoever adds it.
function(velmora_warnings_in dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    velmora_warnings(${t})
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${sub})
    if(NOT rel MATCHES "^third_party(/|$)")
      velmora_warnings_in(${sub})
    endif()
  endforeach()
endfunction()

if(VELMORA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # -Og drops the dead stores and copies -O0 keeps, so there is less code to
  # instrument: a fifth less compile time than -O0 (-O1 was measured slower),
  # with every variable still there for a sanitizer's report. Position-
  # dependent test programs skip most of the loader's relocations, which
  # cost each start of a sanitized program about a second of CPU.
  add_compile_options($<$<CONFIG:Debug>:-Og>)
  add_link_options(-fsanitize=address,undefined -no-pie)
endif()

# velmora_library(<name> SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# Builds a static library whose public headers live in include/.
function(velmora_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${VELMORA_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
endfunction()

# A linker for the test programs only (scripts/test sets lld when installed:
# it links them in about half ld.bfd's time). The shipped program keeps the
# default linker, so a link fault of its own still shows.
set(VELMORA_TEST_LINKER "" CACHE STRING "Linker for the test programs (-fuse-ld=<value>); empty: the default")

# velmora_test(<name> SOURCES ... LIBS ... [LABELS unit|net|gui|audio|keyring ...] [MISSING <soname> ...])
# One GoogleTest executable; its cases are discovered when ctest runs. Each
# MISSING library is shadowed by an empty file of its name, first on
# LD_LIBRARY_PATH, so the loader refuses it ("file too short"); the program's
# MISSING_LIBRARY_DIR names that folder.
function(velmora_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS;MISSING" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${VELMORA_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(VELMORA_TEST_LINKER)
    target_link_options(${name} PRIVATE -fuse-ld=${VELMORA_TEST_LINKER})
  endif()
  # Helpers every test may use: a temporary folder, a seed, row names.
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  target_compile_definitions(${name} PRIVATE
    VELMORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VELMORA_BINARY_DIR="${PROJECT_BINARY_DIR}"
    VELMORA_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
  set(missing "")
  if(ARG_MISSING)
    set(dir ${CMAKE_CURRENT_BINARY_DIR}/${name}_libraries)
    file(MAKE_DIRECTORY ${dir})
    list(TRANSFORM ARG_MISSING PREPEND ${dir}/)
    file(TOUCH ${ARG_MISSING})
    target_compile_definitions(${name} PRIVATE MISSING_LIBRARY_DIR="${dir}")
    set(missing ENVIRONMENT_MODIFICATION "LD_LIBRARY_PATH=path_list_prepend:${dir}")
  endif()
  # Rows carry their own names (a name generator on each table), not their bytes.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT} ${missing})
endfunction()

find_package(GTest REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
