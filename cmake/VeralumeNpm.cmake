# veralume_npm_ci(TARGET SOURCE_DIR INSTALL_DIR COMMENT): a target that installs, into
# INSTALL_DIR, exactly the packages SOURCE_DIR's package-lock.json pins (`npm ci`, checked
# against the lock file's integrity hashes, no install scripts), again only when package.json
# or the lock file change. INSTALL_DIR/installed.stamp marks it done.
function(veralume_npm_ci target source_dir install_dir comment)
  add_custom_command(
    OUTPUT ${install_dir}/installed.stamp
    COMMAND ${CMAKE_COMMAND} -E make_directory ${install_dir}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${source_dir}/package.json ${source_dir}/package-lock.json ${install_dir}
    COMMAND ${NPM_PROGRAM} ci --prefix ${install_dir} --no-audit --no-fund --ignore-scripts --loglevel=error
    COMMAND ${CMAKE_COMMAND} -E touch ${install_dir}/installed.stamp
    DEPENDS ${source_dir}/package.json ${source_dir}/package-lock.json
    COMMENT "${comment} (npm ci)"
    VERBATIM)
  add_custom_target(${target} DEPENDS ${install_dir}/installed.stamp)
endfunction()
