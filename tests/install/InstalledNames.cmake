# The installed files must agree with the build: one id everywhere, one version in the AppStream release,
# the Debian changelog and the manual page, and no web address in the metainfo that does not resolve (the
# screenshot ships as a file instead).
# cmake -DSOURCE_DIR=... -DAPP_ID=... -DVERSION=... -P InstalledNames.cmake
set(failures "")
macro(expect_text text found message)
  string(FIND "${text}" "${found}" at)
  if(at EQUAL -1)
    string(APPEND failures "\n  ${message}")
  endif()
endmacro()
macro(expect_no_text text found message)
  string(FIND "${text}" "${found}" at)
  if(NOT at EQUAL -1)
    string(APPEND failures "\n  ${message}")
  endif()
endmacro()
macro(expect_equal actual expected message)
  if(NOT "${actual}" STREQUAL "${expected}")
    string(APPEND failures "\n  ${message}: '${actual}', not '${expected}'")
  endif()
endmacro()

file(READ ${SOURCE_DIR}/data/${APP_ID}.desktop desktop)
file(READ ${SOURCE_DIR}/data/${APP_ID}.metainfo.xml metainfo)
file(READ ${SOURCE_DIR}/data/glowmark.1 manual)
file(STRINGS ${SOURCE_DIR}/debian/changelog changelog LIMIT_COUNT 1)

expect_text("${desktop}" "\nIcon=${APP_ID}\n" "the desktop entry's Icon is not ${APP_ID}")
expect_text("${metainfo}" "<id>${APP_ID}</id>" "the metainfo's id is not ${APP_ID}")
expect_text("${metainfo}" "<launchable type=\"desktop-id\">${APP_ID}.desktop</launchable>"
            "the metainfo does not launch ${APP_ID}.desktop")
expect_text("${manual}" "\"Glowmark ${VERSION}\"" "the manual page's header does not say Glowmark ${VERSION}")

# The newest release comes first.
string(REGEX MATCH "<release version=\"([^\"]*)\"" release "${metainfo}")
expect_equal("${CMAKE_MATCH_1}" "${VERSION}" "the metainfo's newest release")
string(REGEX MATCH "^glowmark \\(([^)]*)\\)" entry "${changelog}")
expect_equal("${CMAKE_MATCH_1}" "${VERSION}" "debian/changelog's version")

# AppStream's online validation fetches every address; ".invalid" never resolves.
expect_no_text("${metainfo}" ".invalid" "the metainfo names an address that cannot resolve")
if(NOT EXISTS ${SOURCE_DIR}/data/screenshots/tile-states.png)
  string(APPEND failures "\n  no data/screenshots/tile-states.png to ship")
endif()

if(failures)
  message(FATAL_ERROR "installed files disagree:${failures}")
endif()
