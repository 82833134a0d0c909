# Dear ImGui 1.92 from third_party/imgui (unmodified), built by the project:
# 32-bit characters, FreeType with colour glyphs, and no obsolete names.
# Every user of quorin_imgui gets the same definitions, which change the
# layout of the toolkit's types.
# quorin_imgui is the core, misc/freetype and misc/cpp (std::string widgets);
# the GLFW and OpenGL 3 backends are left to the program's own targets.
set(QUORIN_IMGUI_DIR ${PROJECT_SOURCE_DIR}/third_party/imgui)
pkg_check_modules(IMGUI_FREETYPE REQUIRED IMPORTED_TARGET freetype2)

add_library(quorin_imgui STATIC
  ${QUORIN_IMGUI_DIR}/imgui.cpp
  ${QUORIN_IMGUI_DIR}/imgui_draw.cpp
  ${QUORIN_IMGUI_DIR}/imgui_tables.cpp
  ${QUORIN_IMGUI_DIR}/imgui_widgets.cpp
  ${QUORIN_IMGUI_DIR}/misc/freetype/imgui_freetype.cpp
  ${QUORIN_IMGUI_DIR}/misc/cpp/imgui_stdlib.cpp)
target_compile_definitions(quorin_imgui PUBLIC
  IMGUI_USE_WCHAR32 IMGUI_ENABLE_FREETYPE IMGUI_DISABLE_OBSOLETE_FUNCTIONS)
# SYSTEM: the project's warnings stay on its own code, not the toolkit's headers.
target_include_directories(quorin_imgui SYSTEM PUBLIC
  ${QUORIN_IMGUI_DIR} ${QUORIN_IMGUI_DIR}/misc/freetype ${QUORIN_IMGUI_DIR}/misc/cpp)
target_link_libraries(quorin_imgui PUBLIC PkgConfig::IMGUI_FREETYPE)
# Not our code to fix: its warnings are not the build's errors.
target_compile_options(quorin_imgui PRIVATE -w)

