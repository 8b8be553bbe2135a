# Applies QEL_SANITIZE to everything built after this point (library, tests, examples).
if(QEL_SANITIZE)
  string(REPLACE ";" "," _qel_san "${QEL_SANITIZE}")
  add_compile_options(-fsanitize=${_qel_san} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${_qel_san})
  if("undefined" IN_LIST QEL_SANITIZE)
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()
