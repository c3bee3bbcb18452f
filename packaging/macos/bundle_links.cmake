# Fails the install when a binary of the app bundle would load a library from outside the bundle
# and the system: from the build machine's Homebrew, say, which a Mac without Homebrew lacks
# (macdeployqt reports a run path it cannot resolve and still exits 0), or through an @rpath
# that none of its run paths leads to inside the bundle. `otool -L` lists what each binary loads,
# `otool -l` its run paths.

# Where Homebrew lives: on Apple silicon and on Intel Macs.
set(VK35R_HOMEBREW_PREFIXES /opt/homebrew /usr/local)

# Sets `out_var` to the run paths (LC_RPATH) of `binary`, and `id_var` to its own install name
# (LC_ID_DYLIB, which otool -L lists first for a library), or to nothing.
function(vk35r_load_commands binary out_var id_var)
    execute_process(COMMAND otool -l "${binary}" OUTPUT_VARIABLE commands ERROR_QUIET)
    string(REPLACE ";" "," commands "${commands}")
    string(REPLACE "Load command" ";" commands "${commands}")
    set(paths "")
    set(id "")
    foreach(command IN LISTS commands)
        if(command MATCHES "cmd LC_RPATH\n" AND command MATCHES "\n *path ([^\n]*) \\(offset")
            list(APPEND paths "${CMAKE_MATCH_1}")
        elseif(command MATCHES "cmd LC_ID_DYLIB\n" AND command MATCHES "\n *name ([^\n]*) \\(offset")
            set(id "${CMAKE_MATCH_1}")
        endif()
    endforeach()
    set(${out_var} "${paths}" PARENT_SCOPE)
    set(${id_var} "${id}" PARENT_SCOPE)
endfunction()

# Sets `out_var` to `path` with @executable_path and @loader_path replaced, made absolute.
function(vk35r_expand_path path executable_dir loader_dir out_var)
    string(REGEX REPLACE "^@executable_path/" "${executable_dir}/" path "${path}")
    string(REGEX REPLACE "^@loader_path/" "${loader_dir}/" path "${path}")
    cmake_path(NORMAL_PATH path)
    set(${out_var} "${path}" PARENT_SCOPE)
endfunction()

# Checks every binary among `binaries` (files of `bundle`); `executable` is the bundle's main
# program, whose run paths also serve the libraries and plugins it loads.
function(vk35r_check_bundle_links bundle executable binaries)
    get_filename_component(executable_dir "${executable}" DIRECTORY)
    vk35r_load_commands("${executable}" executable_run_paths ignored)
    set(faults "")
    foreach(binary IN LISTS binaries)
        execute_process(COMMAND otool -L "${binary}" OUTPUT_VARIABLE listing ERROR_QUIET
                        RESULT_VARIABLE not_binary)
        if(not_binary)
            continue()
        endif()
        get_filename_component(loader_dir "${binary}" DIRECTORY)
        file(RELATIVE_PATH shown "${bundle}" "${binary}")
        vk35r_load_commands("${binary}" run_paths id)
        foreach(run_path IN LISTS run_paths)
            foreach(prefix IN LISTS VK35R_HOMEBREW_PREFIXES)
                if(run_path MATCHES "^${prefix}/")
                    list(APPEND faults "${shown}: run path ${run_path} is in Homebrew")
                endif()
            endforeach()
        endforeach()
        string(REPLACE ";" "," listing "${listing}")
        string(REPLACE "\n" ";" listing "${listing}")
        foreach(line IN LISTS listing)
            if(NOT line MATCHES "^[ \t]+(.*) \\(compatibility version")
                continue()
            endif()
            set(library "${CMAKE_MATCH_1}")
            if(library STREQUAL id OR library MATCHES "^/usr/lib/" OR
               library MATCHES "^/System/Library/")
                continue()
            endif()
            set(candidates "")
            if(library MATCHES "^@rpath/(.*)")
                set(rest "${CMAKE_MATCH_1}")
                foreach(run_path IN LISTS run_paths)
                    vk35r_expand_path("${run_path}/${rest}" "${executable_dir}" "${loader_dir}"
                                      candidate)
                    list(APPEND candidates "${candidate}")
                endforeach()
                foreach(run_path IN LISTS executable_run_paths)
                    vk35r_expand_path("${run_path}/${rest}" "${executable_dir}"
                                      "${executable_dir}" candidate)
                    list(APPEND candidates "${candidate}")
                endforeach()
            elseif(library MATCHES "^@(executable|loader)_path/")
                vk35r_expand_path("${library}" "${executable_dir}" "${loader_dir}" candidate)
                list(APPEND candidates "${candidate}")
            endif()
            # The system's own libraries live in the loader's shared cache, not on disk.
            set(found FALSE)
            foreach(candidate IN LISTS candidates)
                cmake_path(IS_PREFIX bundle "${candidate}" inside)
                if((inside AND EXISTS "${candidate}") OR candidate MATCHES "^/usr/lib/" OR
                   candidate MATCHES "^/System/Library/")
                    set(found TRUE)
                    break()
                endif()
            endforeach()
            if(found)
                continue()
            elseif(library MATCHES "^@rpath/")
                list(APPEND faults "${shown}: ${library} is found through none of its run paths \
inside the bundle")
            elseif(library MATCHES "^@")
                list(APPEND faults "${shown}: ${library} is not in the bundle")
            else()
                list(APPEND faults "${shown}: ${library} is outside the bundle, on the build \
machine only")
            endif()
        endforeach()
    endforeach()
    if(faults)
        list(JOIN faults "\n  " faults)
        message(FATAL_ERROR "The app bundle would not start on a Mac without the build "
                            "machine's libraries (macdeployqt left these links):\n  ${faults}")
    endif()
endfunction()
