# Shared target settings: warnings, sanitizers, and the conventions that turn a component's
# src/ and tests/ folders into a library and its test programs without per-file lists.

function(pomeli_target_settings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
    if(POMELI_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()

# Sanitizer reports need file and line, not types and variables: full debug information would
# make the sanitizer build outgrow the disk of a CI machine.
if(POMELI_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                        -fno-sanitize-recover=undefined -g1)
    add_link_options(-fsanitize=address,undefined)
endif()
if(POMELI_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
        message(FATAL_ERROR "POMELI_FUZZ needs clang 19 or later (clang-19 from Debian)")
    endif()
    # Every sanitizer finding stops the run, so libFuzzer keeps the input that caused it.
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                        -fno-sanitize-recover=all -g1)
    add_link_options(-fsanitize=address,undefined)
endif()
if(POMELI_TSAN)
    # Under ThreadSanitizer GCC 12 warns about Asio's fences and sees a false uninitialised value.
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan
                        -Wno-maybe-uninitialized -g1)
    add_link_options(-fsanitize=thread)
endif()

# pomeli_component(NAME <name> [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# Builds <name> from every .cpp under src/, whatever its area folder.
function(pomeli_component)
    cmake_parse_arguments(ARG "" "NAME" "PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp")
    list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
    if(NOT sources)
        # A component whose first source has not been written yet still links.
        file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/empty.cpp" "// No sources yet.\n")
        set(sources "${CMAKE_CURRENT_BINARY_DIR}/empty.cpp")
    endif()
    # Headers are listed too, so that moc and code tools see every header of the component.
    file(GLOB_RECURSE headers CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.hpp")
    # Under the sanitizers the components are shared libraries: each of the hundreds of test
    # programs would otherwise carry its own instrumented copy of them, which together outgrow
    # the disk of a CI machine.
    if(POMELI_SANITIZE)
        add_library(${ARG_NAME} SHARED ${sources} ${headers})
    else()
        add_library(${ARG_NAME} STATIC ${sources} ${headers})
    endif()
    # Every include is the file's path from the repository root, so a reader or a tool
    # follows it without a build.
    target_include_directories(${ARG_NAME} PUBLIC "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${ARG_NAME} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
    if(POMELI_SANITIZE)
        # A static library hands its private libraries on to whatever links it, and some test
        # programs call those libraries too; the shared form has to hand them on by itself.
        target_link_libraries(${ARG_NAME} INTERFACE ${ARG_PRIVATE_LIBS})
    endif()
    pomeli_target_settings(${ARG_NAME})
endfunction()

# pomeli_tests(COMPONENT <name> [LIBS ...])
# One test program per tests/*_test.cpp. The file name's ending says how it runs:
#   *_keyring_test.cpp     inside a private D-Bus session with an unlocked throwaway keyring
#   *_ui_test.cpp          widgets on the offscreen Qt platform
#   *_screenshot_test.cpp  a real X server (Xvfb); writes screenshots/ in the build directory
#   *_it_test.cpp          integration: talks to the fixture homeserver
#   anything else          plain unit test
function(pomeli_tests)
    # The fuzz tree's libraries carry the cheap store key derivation: no test runs against them.
    if(POMELI_FUZZ)
        return()
    endif()
    cmake_parse_arguments(ARG "" "COMPONENT" "LIBS" ${ARGN})
    file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp")
    file(GLOB support CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp")
    # Support code is compiled once per component, not once per test program.
    set(support_target "")
    if(support)
        set(support_target "${ARG_COMPONENT}_test_support")
        add_library(${support_target} STATIC ${support})
        target_link_libraries(${support_target} PUBLIC ${ARG_COMPONENT} ${ARG_LIBS} GTest::gtest
                                                       GTest::gmock)
        pomeli_target_settings(${support_target})
    endif()
    foreach(test_source IN LISTS tests)
        get_filename_component(test_name "${test_source}" NAME_WE)
        set(target "${ARG_COMPONENT}_${test_name}")
        add_executable(${target} ${test_source})
        target_link_libraries(${target} PRIVATE ${support_target} ${ARG_COMPONENT} ${ARG_LIBS} GTest::gtest
                                                GTest::gmock GTest::gtest_main)
        pomeli_target_settings(${target})
        # Test data is found from the source tree's root, whatever path the compiler was given.
        target_compile_definitions(${target} PRIVATE "POMELI_SOURCE_DIR=\"${PROJECT_SOURCE_DIR}\"")
        set(command $<TARGET_FILE:${target}>)
        set(label unit)
        set(env "")
        if(test_name MATCHES "_keyring_test$")
            set(command "${PROJECT_SOURCE_DIR}/testing/run-with-keyring" ${command})
            set(label keyring)
        elseif(test_name MATCHES "_screenshot_test$")
            set(command "${PROJECT_SOURCE_DIR}/testing/run-with-xvfb" ${command})
            set(label ui)
            list(APPEND env "QT_QPA_PLATFORM=xcb"
                 "POMELI_SCREENSHOT_DIR=${PROJECT_BINARY_DIR}/screenshots")
        elseif(test_name MATCHES "_ui_test$")
            set(label ui)
            list(APPEND env "QT_QPA_PLATFORM=offscreen")
        elseif(test_name MATCHES "_it_test$")
            set(label integration)
        endif()
        add_test(NAME ${target} COMMAND ${command})
        set_tests_properties(${target} PROPERTIES LABELS ${label} TIMEOUT 600)
        if(env)
            set_tests_properties(${target} PROPERTIES ENVIRONMENT "${env}")
        endif()
    endforeach()
endfunction()
