# Applies QEL_SANITIZE to everything built after this point (library, tests, examples).
if(QEL_SANITIZE)
  string(REPLACE ";" "," _qel_san "${QEL_SANITIZE}")
  add_compile_options(-fsanitize=${_qel_san} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${_qel_san})
  if("thread" IN_LIST QEL_SANITIZE)
    # Asio's handler fences use atomic_thread_fence, which g++ warns that
    # ThreadSanitizer does not model; its scheduler's locks order the handlers.
    add_compile_options(-Wno-tsan)
  endif()
  if("undefined" IN_LIST QEL_SANITIZE)
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()
