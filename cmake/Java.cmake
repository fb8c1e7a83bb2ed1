# FindJNI and FindJava need JAVA_HOME; derive it from the real path of javac when it is not set.
if(NOT DEFINED ENV{JAVA_HOME} AND NOT JAVA_HOME)
  find_program(ASYNCIO_JAVAC javac REQUIRED)
  file(REAL_PATH "${ASYNCIO_JAVAC}" javac_path)
  cmake_path(GET javac_path PARENT_PATH java_bin)
  cmake_path(GET java_bin PARENT_PATH java_home)
  set(JAVA_HOME "${java_home}" CACHE PATH "JDK used for JNI headers and the Java host")
endif()
if(JAVA_HOME)
  set(ENV{JAVA_HOME} "${JAVA_HOME}")
endif()

# The library needs JNI's headers only, and they are the same for every Linux architecture,
# jni_md.h included; a cross build takes the build JDK's, which FindJNI would look for under the
# target's root instead.
if(CMAKE_CROSSCOMPILING)
  set(JAVA_INCLUDE_PATH "$ENV{JAVA_HOME}/include" CACHE PATH "jni.h of the build JDK")
  set(JAVA_INCLUDE_PATH2 "$ENV{JAVA_HOME}/include/linux" CACHE PATH "jni_md.h of the build JDK")
endif()

# The test that the library's IOCB layout, printed by a program built for the target (run under the
# emulator in a cross build), is the one the host classes on `classpath` use.
function(asyncio_iocb_layout_test classpath)
  add_executable(iocb_layout ${PROJECT_SOURCE_DIR}/java/checks/iocb_layout.cpp)
  target_include_directories(iocb_layout PRIVATE ${PROJECT_SOURCE_DIR}/src ${JNI_INCLUDE_DIRS})
  add_test(NAME iocb_layout
           COMMAND ${PROJECT_SOURCE_DIR}/java/checks/check_iocb_layout.sh ${Java_JAVA_EXECUTABLE} ${classpath}
                   ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:iocb_layout>)
endfunction()
