# Tomcat 10.1's jars for embedding it (Debian package libtomcat10-java): ASYNCIO_TOMCAT_JARS, empty with
# a note when one is missing.
set(ASYNCIO_TOMCAT_JAR_DIR /usr/share/java CACHE PATH "Directory of Tomcat 10's jars")
set(ASYNCIO_TOMCAT_JARS "")
foreach(jar catalina coyote util util-scan juli api servlet-api annotations-api jaspic-api)
  string(MAKE_C_IDENTIFIER tomcat10-${jar} var)
  find_file(ASYNCIO_JAR_${var} tomcat10-${jar}.jar PATHS ${ASYNCIO_TOMCAT_JAR_DIR} NO_DEFAULT_PATH)
  if(NOT ASYNCIO_JAR_${var})
    message(STATUS "tomcat10-${jar}.jar not found in ${ASYNCIO_TOMCAT_JAR_DIR} (package libtomcat10-java)")
    set(ASYNCIO_TOMCAT_JARS "")
    break()
  endif()
  list(APPEND ASYNCIO_TOMCAT_JARS ${ASYNCIO_JAR_${var}})
endforeach()
