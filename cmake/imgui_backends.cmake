# The toolkit's GLFW and OpenGL 3 backends, from the same unmodified copy as
# quorin_imgui (cmake/imgui.cmake): the window and the bare bench window use
# them.
add_library(quorin_imgui_backends STATIC
  ${QUORIN_IMGUI_DIR}/backends/imgui_impl_glfw.cpp
  ${QUORIN_IMGUI_DIR}/backends/imgui_impl_opengl3.cpp)
# <backends/imgui_impl_glfw.h> and <backends/imgui_impl_opengl3.h>, through
# the include folder quorin_imgui gives.
target_link_libraries(quorin_imgui_backends PUBLIC quorin_imgui PkgConfig::GUI ${CMAKE_DL_LIBS})
target_compile_options(quorin_imgui_backends PRIVATE -w)
