# Completes an installed macOS app bundle and signs it; run by `cmake --install` (and so by
# CPack) through the code of deployment.cmake, with Qt's deployment support included and:
#   VK35R_BUNDLE             the installed bundle, <prefix>/vk35r-upgrade.app
#   VK35R_EXTRA_PLUGINS      platform plugins that macdeployqt does not copy on its own: the
#                            offscreen one, on which the window runs without a window server
#                            (QT_QPA_PLATFORM=offscreen, as CI's smoke test does)
#   VK35R_CODESIGN_IDENTITY  "-" signs ad hoc; otherwise a signing identity in the keychain,
#                            e.g. "Developer ID Application: Name (TEAMID)"
# The steps run in this order because each undoes what an earlier one would have done after it.

set(contents "${VK35R_BUNDLE}/Contents")

# 1. The extra plugins, where the bundle's own plugins go, writable so that step 2 can rewrite
#    them.
foreach(plugin IN LISTS VK35R_EXTRA_PLUGINS)
    file(COPY "${plugin}" DESTINATION "${contents}/PlugIns/platforms"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()

# 2. macdeployqt copies the Qt frameworks, libusb and the window's plugins into the bundle and
#    points every binary at the copies, the extra plugins included (-executable=).
set(extra_plugins "")
foreach(plugin IN LISTS VK35R_EXTRA_PLUGINS)
    get_filename_component(name "${plugin}" NAME)
    list(APPEND extra_plugins "${contents}/PlugIns/platforms/${name}")
endforeach()
qt_deploy_runtime_dependencies(EXECUTABLE "${VK35R_BUNDLE}" ADDITIONAL_LIBRARIES ${extra_plugins})

file(GLOB_RECURSE files LIST_DIRECTORIES false
     "${contents}/MacOS/*" "${contents}/Frameworks/*" "${contents}/PlugIns/*")
set(binaries "")
foreach(file IN LISTS files)
    if(NOT IS_SYMLINK "${file}")
        list(APPEND binaries "${file}")
    endif()
endforeach()

# 3. Every binary loads only what is in the bundle or in the system: macdeployqt exits 0 even
#    when it could not resolve a run path, and leaves links into the build machine's Homebrew.
include("${CMAKE_CURRENT_LIST_DIR}/bundle_links.cmake")
get_filename_component(bundle_name "${VK35R_BUNDLE}" NAME_WE)
vk35r_check_bundle_links("${VK35R_BUNDLE}" "${contents}/MacOS/${bundle_name}" "${binaries}")

# 4. The libraries copied from the build machine (Homebrew's) may need a newer macOS than the
#    bundle's own code: the bundle then asks for that one (LSMinimumSystemVersion), so that an
#    older Mac refuses it with a message instead of failing in the loader.
set(needed "")
set(needed_by "")
foreach(binary IN LISTS binaries)
    execute_process(COMMAND otool -l "${binary}" OUTPUT_VARIABLE commands ERROR_QUIET
                    RESULT_VARIABLE not_binary)
    if(not_binary)
        continue()
    endif()
    string(REPLACE ";" "," commands "${commands}")
    string(REPLACE "Load command" ";" commands "${commands}")
    foreach(command IN LISTS commands)
        if(command MATCHES "cmd LC_BUILD_VERSION\n" AND command MATCHES "\n *minos ([0-9.]+)")
        elseif(command MATCHES "cmd LC_VERSION_MIN_MACOSX\n" AND
               command MATCHES "\n *version ([0-9.]+)")
        else()
            continue()
        endif()
        if(CMAKE_MATCH_1 VERSION_GREATER needed)
            set(needed "${CMAKE_MATCH_1}")
            set(needed_by "${binary}")
        endif()
    endforeach()
endforeach()
set(plist "${contents}/Info.plist")
file(READ "${plist}" info)
set(minimum_key "<key>LSMinimumSystemVersion</key>([ \t\r\n]*)<string>([^<]*)</string>")
if(NOT info MATCHES "${minimum_key}")
    message(FATAL_ERROR "${plist} names no LSMinimumSystemVersion")
endif()
if(needed VERSION_GREATER CMAKE_MATCH_2)
    message(STATUS "LSMinimumSystemVersion raised from ${CMAKE_MATCH_2} to ${needed}: "
                   "${needed_by} needs it")
    string(REGEX REPLACE "${minimum_key}"
           "<key>LSMinimumSystemVersion</key>\\1<string>${needed}</string>" info "${info}")
    file(WRITE "${plist}" "${info}")
endif()

# 5. Signing comes last: step 2 rewrote the copied libraries, which breaks their signatures, and
#    Apple silicon runs no code without a valid one. A named identity also gets the hardened
#    runtime and a secure time stamp, which notarization requires.
set(sign --force --deep --sign "${VK35R_CODESIGN_IDENTITY}")
if(NOT VK35R_CODESIGN_IDENTITY STREQUAL "-")
    list(APPEND sign --options runtime --timestamp)
endif()
execute_process(COMMAND codesign ${sign} "${VK35R_BUNDLE}" COMMAND_ERROR_IS_FATAL ANY)

# 6. Fails the install when anything in the bundle is left unsigned or was changed after signing.
execute_process(COMMAND codesign --verify --deep --strict --verbose=2 "${VK35R_BUNDLE}"
                COMMAND_ERROR_IS_FATAL ANY)
message(STATUS "Signed ${VK35R_BUNDLE} (identity ${VK35R_CODESIGN_IDENTITY})")
