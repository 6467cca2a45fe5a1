# Builds the page with vite into OUT_DIR (run by the tw_context build; see CMakeLists.txt).
if(NOT EXISTS "${UI_DIR}/node_modules/.bin/vite")
  message(FATAL_ERROR
    "The page's npm packages are not installed (${UI_DIR}/node_modules is missing or "
    "incomplete): run scripts/setup first.")
endif()
find_program(NPM npm)
if(NOT NPM)
  message(FATAL_ERROR "npm is not installed: run scripts/setup first.")
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env TIDEWICK_UI_OUT_DIR=${OUT_DIR}
          VITE_OPENROUTER_ENDPOINT=${OPENROUTER_ENDPOINT} VITE_CONTACT_EMAIL=${CONTACT_EMAIL}
          VITE_AMPLITUDE_API_KEY=${AMPLITUDE_API_KEY} VITE_AMPLITUDE_SERVER_URL=${AMPLITUDE_SERVER_URL}
          ${NPM} run --silent build
  WORKING_DIRECTORY ${UI_DIR}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "The page build (npm run build in ${UI_DIR}) failed: ${result}")
endif()
