# The install step that completes and signs the macOS app bundle. CMake code, made at configure
# time; the macOS build installs it after the bundle (bundle.cmake), and the tests run it on any
# system against stand-ins for the macOS tools (tests/bundle/).

set(VK35R_CODESIGN_IDENTITY "-" CACHE STRING
    "Identity that codesign signs the app bundle with after deployment; - signs it ad hoc")

# Sets `out_var` to the code for install(CODE) that completes the installed bundle of `target`
# and signs it with `identity` (deploy_and_sign.cmake says how), after including Qt's
# deployment support from `support` (the build's QT_DEPLOY_SUPPORT).
function(vk35r_bundle_deployment out_var target support identity)
    # The window runs without a window server on the offscreen platform (QT_QPA_PLATFORM), which
    # macdeployqt does not copy.
    # Not every Qt package loads its plugins' targets with Qt6Gui.
    if(NOT TARGET Qt6::QOffscreenIntegrationPlugin)
        find_package(Qt6QOffscreenIntegrationPlugin CONFIG QUIET PATHS "${Qt6Gui_DIR}"
                     NO_DEFAULT_PATH)
    endif()
    set(plugins "")
    if(TARGET Qt6::QOffscreenIntegrationPlugin)
        set(plugins "$<TARGET_FILE:Qt6::QOffscreenIntegrationPlugin>")
    else()
        message(WARNING "Qt has no offscreen platform plugin: the app bundle's window cannot "
                        "run without a window server")
    endif()
    set(${out_var} "
include(\"${support}\")
set(VK35R_BUNDLE \"\${QT_DEPLOY_PREFIX}/$<TARGET_FILE_NAME:${target}>.app\")
set(VK35R_EXTRA_PLUGINS \"${plugins}\")
set(VK35R_CODESIGN_IDENTITY \"${identity}\")
include(\"${CMAKE_CURRENT_FUNCTION_LIST_DIR}/deploy_and_sign.cmake\")
" PARENT_SCOPE)
endfunction()
