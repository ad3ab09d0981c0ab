/* no_tmpfile COMMAND [ARG...]: runs COMMAND with every open of a file
 * without a name (O_TMPFILE) refused with EOPNOTSUPP, as a file system that
 * makes no such files refuses it (FUSE, NFS, FAT, SMB), so that a run makes
 * its rewrite under a name whatever file system it works on. A seccomp
 * filter refuses the opens: the kernel keeps it across exec and gives it to
 * every child, and it changes no other call, so that a run under it makes
 * the calls a run on such a file system makes, and strace can still trace
 * and fault them. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__)
#define THIS_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define THIS_ARCH AUDIT_ARCH_AARCH64
#elif defined(__i386__)
#define THIS_ARCH AUDIT_ARCH_I386
#else
#error "no seccomp architecture known for this machine"
#endif

/* The low half of a call's argument, where the open flags lie. */
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define LOW_HALF(n) (offsetof(struct seccomp_data, args) + 8 * (n))
#else
#define LOW_HALF(n) (offsetof(struct seccomp_data, args) + 8 * (n) + 4)
#endif

/* O_TMPFILE's own bit: the flag comes with O_DIRECTORY's. */
#define TMPFILE_BIT (O_TMPFILE & ~O_DIRECTORY)

#define LOAD(offset) BPF_STMT(BPF_LD | BPF_W | BPF_ABS, (offset))
#define RETURN(value) BPF_STMT(BPF_RET | BPF_K, (value))
/* Jumps count the instructions skipped. */
#define IF_EQUAL(value, skip_if_true, skip_if_false) \
  BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (value), (skip_if_true), (skip_if_false))
#define IF_ANY_BIT(bits, skip_if_true, skip_if_false) \
  BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, (bits), (skip_if_true), (skip_if_false))

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: no_tmpfile COMMAND [ARG...]\n");
    return 2;
  }
  struct sock_filter filter[] = {
      /* 0 */ LOAD(offsetof(struct seccomp_data, arch)),
      /* 1 */ IF_EQUAL(THIS_ARCH, 0, 7),
      /* 2 */ LOAD(offsetof(struct seccomp_data, nr)),
      /* 3 */ IF_EQUAL(__NR_openat, 0, 2),
      /* 4 */ LOAD(LOW_HALF(2)),
      /* 5 */ IF_ANY_BIT(TMPFILE_BIT, 4, 3),
#ifdef __NR_open
      /* 6 */ IF_EQUAL(__NR_open, 0, 2),
      /* 7 */ LOAD(LOW_HALF(1)),
      /* 8 */ IF_ANY_BIT(TMPFILE_BIT, 1, 0),
#else
      /* 6 */ RETURN(SECCOMP_RET_ALLOW),
      /* 7 */ RETURN(SECCOMP_RET_ALLOW),
      /* 8 */ RETURN(SECCOMP_RET_ALLOW),
#endif
      /* 9 */ RETURN(SECCOMP_RET_ALLOW),
      /* 10 */ RETURN(SECCOMP_RET_ERRNO | EOPNOTSUPP),
  };
  struct sock_fprog program = {
      .len = sizeof filter / sizeof filter[0],
      .filter = filter,
  };
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    fprintf(stderr, "no_tmpfile: cannot set up the filter: %s\n",
            strerror(errno));
    return 125;
  }
  execvp(argv[1], argv + 1);
  fprintf(stderr, "no_tmpfile: cannot run %s: %s\n", argv[1], strerror(errno));
  return 127;
}
