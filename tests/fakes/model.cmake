# Test double of the voice model's download site: HTTP on 127.0.0.1.
add_library(velmora_fake_model_download STATIC ${CMAKE_CURRENT_LIST_DIR}/model_download_server.cpp)
target_include_directories(velmora_fake_model_download PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_options(velmora_fake_model_download PRIVATE ${VELMORA_WARNINGS})
target_link_libraries(velmora_fake_model_download PUBLIC Threads::Threads)
