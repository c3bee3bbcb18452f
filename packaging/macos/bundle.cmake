# The macOS app bundle of vk35r-upgrade: included where the target is made, because a file built
# for a bundle must be made in the same directory as the bundle's target.

# Finder's icon: iconutil packs the project's PNG icons into an .icns at build time.
set(hicolor ${PROJECT_SOURCE_DIR}/packaging/icons/hicolor)
set(iconset ${CMAKE_CURRENT_BINARY_DIR}/vk35r-upgrade.iconset)
set(icns ${CMAKE_CURRENT_BINARY_DIR}/vk35r-upgrade.icns)
set(iconset_images
    16x16 ${hicolor}/16x16/apps/vk35r-upgrade.png
    16x16@2x ${hicolor}/32x32/apps/vk35r-upgrade.png
    32x32 ${hicolor}/32x32/apps/vk35r-upgrade.png
    32x32@2x ${hicolor}/64x64/apps/vk35r-upgrade.png
    128x128 ${hicolor}/128x128/apps/vk35r-upgrade.png
    128x128@2x ${hicolor}/256x256/apps/vk35r-upgrade.png
    256x256 ${hicolor}/256x256/apps/vk35r-upgrade.png
    256x256@2x ${CMAKE_CURRENT_LIST_DIR}/vk35r-upgrade-512.png
    512x512 ${CMAKE_CURRENT_LIST_DIR}/vk35r-upgrade-512.png
    512x512@2x ${CMAKE_CURRENT_LIST_DIR}/vk35r-upgrade-1024.png)
set(copy_images)
set(images)
while(iconset_images)
    list(POP_FRONT iconset_images name image)
    list(APPEND copy_images COMMAND ${CMAKE_COMMAND} -E copy ${image} ${iconset}/icon_${name}.png)
    list(APPEND images ${image})
endwhile()
add_custom_command(OUTPUT ${icns}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${iconset}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${iconset}
    ${copy_images}
    COMMAND iconutil --convert icns --output ${icns} ${iconset}
    DEPENDS ${images}
    VERBATIM)
target_sources(vk35r-upgrade PRIVATE ${icns})
set_source_files_properties(${icns} PROPERTIES MACOSX_PACKAGE_LOCATION Resources)

# The .dmg holds the bundle with the Qt frameworks and plugins it needs, which macdeployqt copies
# in when CPack installs it; the bundle is signed after that (deployment.cmake).
install(TARGETS vk35r-upgrade BUNDLE DESTINATION .)
include(${CMAKE_CURRENT_LIST_DIR}/deployment.cmake)
vk35r_bundle_deployment(deploy_code vk35r-upgrade "${QT_DEPLOY_SUPPORT}"
                        "${VK35R_CODESIGN_IDENTITY}")
install(CODE "${deploy_code}")
