# whisper.cpp (speech to text) and its ggml, built from the pinned source that
# scripts/setup unpacks into third_party/whisper.cpp. Gives the static target
# `whisper`; link it PRIVATE only, whisper.h stays out of public headers.
#
# Choices:
# - Library only: no examples, tests or server.
# - Processor only: CUDA, Vulkan, Metal, BLAS and the other accelerators off.
# - No -march=native. ggml's processor code targets x86-64-v3 (AVX2, FMA, F16C,
#   BMI2): without them ggml falls back to its scalar loops for most of the
#   model's arithmetic. Only ggml's processor backend carries these instructions, it
#   runs nothing before the first transcription, and voice input reports
#   itself unsupported on processors without them, so the program still starts
#   and works everywhere else on x86-64. VELMORA_WHISPER_X86_64_V3=OFF builds a
#   baseline x86-64 ggml instead.
# - OpenMP off: ggml then runs each computation on threads of its own that end
#   with it, so no libgomp pool lingers in the process and AddressSanitizer
#   sees only joined threads.
# - Our sanitizer flags are not applied to whisper/ggml: they are third-party
#   code, and instrumenting them only slows the sanitizer run down. Their
#   include folders are SYSTEM, so their warnings stay out of ours.

option(VELMORA_WHISPER_X86_64_V3 "Build ggml's processor code for x86-64-v3 (AVX2, FMA, F16C)" ON)

# A tree may link the whisper.cpp libraries another tree of this checkout has
# built instead of compiling the same third-party code again: scripts/test's
# sanitizer tree takes the full tree's, which it would build uninstrumented
# and optimised all the same. The libraries must be there before this tree
# links (scripts/test builds the full tree first).
set(VELMORA_WHISPER_FROM "" CACHE PATH
    "Binary folder of a tree of this checkout whose whisper.cpp libraries to link; empty: build them here")

set(VELMORA_WHISPER_DIR ${PROJECT_SOURCE_DIR}/third_party/whisper.cpp)
if(NOT EXISTS ${VELMORA_WHISPER_DIR}/CMakeLists.txt)
  message(FATAL_ERROR
    "whisper.cpp source not found in ${VELMORA_WHISPER_DIR}. "
    "Run scripts/setup (it fetches the pinned source) and configure again.")
endif()

if(VELMORA_WHISPER_FROM)
  # The same targets, their link order and usage requirements as whisper.cpp's
  # own list files give them.
  set(from ${VELMORA_WHISPER_FROM}/third_party/whisper.cpp)
  foreach(lib IN ITEMS whisper:src/libwhisper.a ggml:ggml/src/libggml.a
                       ggml-cpu:ggml/src/libggml-cpu.a ggml-base:ggml/src/libggml-base.a)
    string(REPLACE ":" ";" lib ${lib})
    list(GET lib 0 name)
    list(GET lib 1 file)
    add_library(${name} STATIC IMPORTED GLOBAL)
    set_target_properties(${name} PROPERTIES IMPORTED_LOCATION ${from}/${file})
  endforeach()
  set_target_properties(whisper PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${VELMORA_WHISPER_DIR}/src;${VELMORA_WHISPER_DIR}/include"
    INTERFACE_LINK_LIBRARIES ggml)
  set_target_properties(ggml PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${VELMORA_WHISPER_DIR}/ggml/include
    INTERFACE_COMPILE_DEFINITIONS GGML_USE_CPU
    INTERFACE_LINK_LIBRARIES "${CMAKE_DL_LIBS};ggml-cpu;ggml-base")
  set_target_properties(ggml-cpu PROPERTIES INTERFACE_LINK_LIBRARIES ggml-base)
  set_target_properties(ggml-base PROPERTIES INTERFACE_LINK_LIBRARIES "m;Threads::Threads")
  return()
endif()

block()
  # whisper.cpp asks for CMake 3.5 policies; let its option() calls take the
  # values set here instead of their defaults.
  set(CMAKE_POLICY_DEFAULT_CMP0077 NEW)
  set(BUILD_SHARED_LIBS OFF)
  set(WHISPER_BUILD_TESTS OFF)
  set(WHISPER_BUILD_EXAMPLES OFF)
  set(WHISPER_BUILD_SERVER OFF)
  set(WHISPER_CURL OFF)
  set(WHISPER_SDL2 OFF)
  set(WHISPER_ALL_WARNINGS OFF)
  set(WHISPER_FATAL_WARNINGS OFF)
  set(GGML_CCACHE OFF)
  set(GGML_NATIVE OFF)
  set(GGML_OPENMP OFF)
  set(GGML_CPU ON)
  foreach(off IN ITEMS GGML_CUDA GGML_HIP GGML_MUSA GGML_VULKAN GGML_METAL GGML_BLAS
                       GGML_SYCL GGML_OPENCL GGML_WEBGPU GGML_RPC GGML_BACKEND_DL
                       GGML_CPU_ALL_VARIANTS GGML_LLAMAFILE GGML_CPU_HBM GGML_CPU_KLEIDIAI
                       GGML_AVX_VNNI GGML_AVX512 GGML_AMX_TILE GGML_AMX_INT8 GGML_AMX_BF16)
    set(${off} OFF)
  endforeach()
  foreach(level IN ITEMS GGML_SSE42 GGML_AVX GGML_AVX2 GGML_BMI2 GGML_FMA GGML_F16C)
    set(${level} ${VELMORA_WHISPER_X86_64_V3})
  endforeach()

  # Drop the sanitizer options (added with add_compile_options) for this subtree
  # only; the directory property is copied when the subdirectory is added.
  get_directory_property(velmora_compile_options COMPILE_OPTIONS)
  # Unoptimised ggml makes even a tiny model crawl in the Debug (sanitizer)
  # build; its code is not ours to step through.
  if(CMAKE_BUILD_TYPE STREQUAL "Debug")
    set_directory_properties(PROPERTIES COMPILE_OPTIONS "-O2")
  else()
    set_directory_properties(PROPERTIES COMPILE_OPTIONS "")
  endif()
  add_subdirectory(${VELMORA_WHISPER_DIR} ${PROJECT_BINARY_DIR}/third_party/whisper.cpp
                   EXCLUDE_FROM_ALL SYSTEM)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "${velmora_compile_options}")
endblock()
