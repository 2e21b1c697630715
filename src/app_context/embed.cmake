# Generates the embedded front end at build time: every file under frontend/
# is brotli-compressed into a C++ source linked into the library, so nothing
# of the page is read from disk at run time.
find_package(OpenSSL REQUIRED)
pkg_check_modules(VELMORA_BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)

set(VELMORA_FRONTEND_DIR "${PROJECT_SOURCE_DIR}/frontend" CACHE PATH "Folder of the built page to embed")
file(GLOB_RECURSE VELMORA_FRONTEND_FILES CONFIGURE_DEPENDS "${VELMORA_FRONTEND_DIR}/*")

add_executable(velmora_embed_frontend ${CMAKE_CURRENT_SOURCE_DIR}/tools/embed_frontend.cpp)
target_compile_options(velmora_embed_frontend PRIVATE ${VELMORA_WARNINGS})
target_link_libraries(velmora_embed_frontend PRIVATE PkgConfig::VELMORA_BROTLI OpenSSL::Crypto)
if(VELMORA_SANITIZE)
  # A build tool: compressing the page under the sanitizers only slows the build.
  target_compile_options(velmora_embed_frontend PRIVATE -fno-sanitize=all)
  target_link_options(velmora_embed_frontend PRIVATE -fno-sanitize=all)
endif()

set(VELMORA_EMBEDDED_CPP ${CMAKE_CURRENT_BINARY_DIR}/embedded_frontend.cpp)
set(VELMORA_WINDOW_ICON_RGBA ${CMAKE_CURRENT_SOURCE_DIR}/icons/32x32.rgba)
add_custom_command(
  OUTPUT ${VELMORA_EMBEDDED_CPP}
  COMMAND velmora_embed_frontend ${VELMORA_FRONTEND_DIR} ${VELMORA_WINDOW_ICON_RGBA} ${VELMORA_EMBEDDED_CPP}
  DEPENDS velmora_embed_frontend ${VELMORA_FRONTEND_FILES} ${VELMORA_WINDOW_ICON_RGBA}
  COMMENT "Embedding the front end"
  VERBATIM)
set(VELMORA_APP_CONTEXT_GENERATED ${VELMORA_EMBEDDED_CPP})
