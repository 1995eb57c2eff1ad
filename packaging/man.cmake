# Man pages made from each program's --help and --version by help2man, so
# that the page and --help always say the same; installed compressed in
# share/man/man1 and so carried by the package. Not in a sanitized build,
# whose programs are not installed.
if(QOR_SANITIZE)
  return()
endif()
find_program(QOR_HELP2MAN help2man REQUIRED)
find_program(QOR_GZIP gzip REQUIRED)

set(QOR_MAN_PAGES)
function(qor_man_page program summary)
  set(page ${CMAKE_BINARY_DIR}/man/${program}.1)
  add_custom_command(
    OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    # The console answers --help without a display.
    COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen
            ${QOR_HELP2MAN} --no-info --no-discard-stderr --section=1 --name=${summary}
            --include=${PROJECT_SOURCE_DIR}/packaging/man-common.h2m
            --output=${page} $<TARGET_FILE:${program}>
    COMMAND ${QOR_GZIP} -n -9 -f ${page}
    DEPENDS ${program} ${PROJECT_SOURCE_DIR}/packaging/man-common.h2m
    COMMENT "Man page of ${program}"
    VERBATIM)
  set(QOR_MAN_PAGES ${QOR_MAN_PAGES} ${page}.gz PARENT_SCOPE)
endfunction()

qor_man_page(QorTest "test console for a clinical-data SOAP service")
qor_man_page(qor-call "call one function of the clinical-data service, as the console does")
qor_man_page(qor-run "run scenario files against the service: checks, reports, load tests, a Locust worker")
qor_man_page(qor-store-sim "a simulator of the clinical-data service, for tests and demonstrations")
qor_man_page(qor-import "templates, schemas and endpoint of a SOAP service from its WSDL, and what changed between two")

add_custom_target(man_pages ALL DEPENDS ${QOR_MAN_PAGES})
install(FILES ${QOR_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
