# Settings of the build: the service mirrors, the service's profile-signing public key, the
# diagnostic token and the gateway the connectivity diagnostics dial. They reach the code through one generated header, never as literals.

set(LODESTEL_MIRRORS
    "https://m1.lodestel.net;https://m2.lodestel.net;https://lodestel-mirror.b-cdn.net;https://lodestel.pages.dev"
    CACHE STRING "Service mirror base URLs, in the order they are tried (semicolon-separated)")
set(LODESTEL_PROFILE_PUBKEY "MCowBQYDK2VwAyEAvjvx0CCNe+HgkXVcmZ2wDmeXQ+SjoIk1OmSkrujdrYE="
    CACHE STRING "Ed25519 public key of the service (DER SubjectPublicKeyInfo, standard Base64)")
set(LODESTEL_DIAG_TOKEN "" CACHE STRING "Diagnostic token sent to the mirrors (empty: none)")
set(LODESTEL_GATEWAY_IP "1.1.1.1"
    CACHE STRING "IP address of the service's primary gateway (diagnostics dial it on port 443)")

set(_mirror_items "")
foreach(u IN LISTS LODESTEL_MIRRORS)
  string(APPEND _mirror_items "    \"${u}\",\n")
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.h.in
               ${PROJECT_BINARY_DIR}/generated/lodestel/build_settings.h @ONLY)
