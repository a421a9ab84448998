# korl-desktop: the Qt host (src/desktop/ui/qt) of the UI framework layer and the application on
# top. The layer itself (korl_ui) is free of Qt, so that models and dispatch test without a
# display, and is declared with the shell's and the store's models.
find_package(Qt6 6.4 REQUIRED COMPONENTS Widgets Svg)

# The host is the one place that includes Qt; Qt built with reduced relocations wants its users
# compiled as position-independent code, which the Qt targets ask for.
# Its painter and text system are also used by the tests and benchmarks that paint offscreen;
# those link Qt themselves, since code that includes Qt is compiled position-independent, which
# the shared precompiled header is not.
korl_sources(KORL_UI_QT_SOURCES ${CMAKE_SOURCE_DIR}/src/desktop/ui/qt)
add_library(korl_ui_qt STATIC ${KORL_UI_QT_SOURCES})
target_compile_options(korl_ui_qt PRIVATE ${KORL_WARNINGS})
target_link_libraries(korl_ui_qt PUBLIC korl_ui PRIVATE Qt6::Widgets Qt6::Svg)
# The layer's entities emit events; Qt's keyword macros would take the word.
target_compile_definitions(korl_ui_qt PRIVATE QT_NO_KEYWORDS)

# The application: everything under src/desktop but the framework layer, the shell's and the
# store's own libraries and the entry.
korl_library(korl_desktop ${CMAKE_SOURCE_DIR}/src/desktop
  EXCLUDE "/desktop/(ui|shell|sessions|store|kit)/|/desktop/main\\.cpp$")
target_link_libraries(korl_desktop PUBLIC korl_ui korl_ui_qt korl_desktop_shell korl_desktop_sessions
  korl_desktop_store korl_desktop_kit korl_desktop_portal)
# Batched like the model libraries beneath it in the builds that batch: the pages and views share
# most of their templates (elements, entities, the store's records).
korl_batch(korl_desktop ${KORL_LIBRARY_BATCH})

add_executable(korl-desktop ${CMAKE_SOURCE_DIR}/src/desktop/main.cpp)
# Built into a folder of its own: korl takes a korl-desktop beside it for the app it came with,
# and would then leave its updates to the app, also in the build tree that the tests run.
set_target_properties(korl-desktop PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/desktop)
target_compile_options(korl-desktop PRIVATE ${KORL_WARNINGS})
target_link_libraries(korl-desktop PRIVATE korl_desktop)
