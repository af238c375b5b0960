// libgit2, opened on the first package-manager call that reaches a repository: it brings
// mbedTLS, libssh2 and Kerberos, which nothing else needs.
#include <git2.h>

#include <string>

#include "pm/pm_internal.h"
#include "util/lazy_library.h"

// Ties the Git group to one exact soname, which OpenGitLibrary below hands over as GitSoname. The
// declarations come from git2.h, so the header used for building and the library named here must
// agree in their function signatures and struct layouts.
ZARN_LAZY_LIBRARY(Git, "libgit2.so.1.5")

std::string zarn::pm::OpenGitLibrary() { return OpenLazyLibrary(GitSoname); }

// Each entry gives the group, the return type, the function name, its parameter list and the same
// parameters as call arguments; the order of the last two must agree. The entries cover the
// libgit2 functions clone.cpp calls, including the free functions used by Owned, so a new call
// there needs an entry here too. initGit runs OpenGitLibrary ahead of the first of them, which
// lets a load failure be reported as a text.
ZARN_LAZY(Git, int, git_checkout_tree,
          (git_repository * repo, const git_object *treeish, const git_checkout_options *opts), (repo, treeish, opts))
ZARN_LAZY(Git, int, git_credential_userpass_plaintext_new,
          (git_credential * *out, const char *username, const char *password), (out, username, password))
ZARN_LAZY(Git, const git_error *, git_error_last, (), ())
ZARN_LAZY(Git, int, git_error_set_str, (int error_class, const char *string), (error_class, string))
ZARN_LAZY(Git, int, git_libgit2_init, (), ())
ZARN_LAZY(Git, void, git_object_free, (git_object * object), (object))
ZARN_LAZY(Git, const git_oid *, git_object_id, (const git_object *obj), (obj))
ZARN_LAZY(Git, int, git_remote_connect,
          (git_remote * remote, git_direction direction, const git_remote_callbacks *callbacks,
           const git_proxy_options *proxy_opts, const git_strarray *custom_headers),
          (remote, direction, callbacks, proxy_opts, custom_headers))
ZARN_LAZY(Git, int, git_remote_create, (git_remote * *out, git_repository *repo, const char *name, const char *url),
          (out, repo, name, url))
ZARN_LAZY(Git, int, git_remote_disconnect, (git_remote * remote), (remote))
ZARN_LAZY(Git, int, git_remote_fetch,
          (git_remote * remote, const git_strarray *refspecs, const git_fetch_options *opts,
           const char *reflog_message),
          (remote, refspecs, opts, reflog_message))
ZARN_LAZY(Git, void, git_remote_free, (git_remote * remote), (remote))
ZARN_LAZY(Git, int, git_remote_ls, (const git_remote_head ***out, size_t *size, git_remote *remote),
          (out, size, remote))
ZARN_LAZY(Git, void, git_repository_free, (git_repository * repo), (repo))
ZARN_LAZY(Git, int, git_repository_init, (git_repository * *out, const char *path, unsigned is_bare),
          (out, path, is_bare))
ZARN_LAZY(Git, int, git_repository_set_head_detached, (git_repository * repo, const git_oid *committish),
          (repo, committish))
ZARN_LAZY(Git, int, git_revparse_single, (git_object * *out, git_repository *repo, const char *spec), (out, repo, spec))
