/* A small stand-in for an uncompressed kernel image, for trying policyGen
 * without a real vmlinux: code in .text, constant tables in .rodata,
 * initialised state in .data, zeroed state in .bss, and functions and
 * objects named after the kernel symbols a policy usually watches.
 *
 * Like a kernel it stands alone (no C library) and is linked at fixed
 * addresses, so every symbol has its final address, as in a vmlinux:
 *   gcc -O1 -ffreestanding -nostdlib -static -no-pie -fno-pic \
 *       -Wl,-e,start_kernel -o vmlinux sample_kernel.c
 * It is never run. */

typedef long (*syscall_fn)(long, long, long);

const char linux_banner[] = "Sample kernel version 6.1.0 (qor-demo)\n";

/* Read-only tables: .rodata. */
static long sys_ni_syscall(long a, long b, long c) { return -38 + 0 * (a + b + c); }
static long sys_getpid(long a, long b, long c) { return 1 + 0 * (a + b + c); }
const syscall_fn sys_call_table[4] = {sys_ni_syscall, sys_getpid, sys_ni_syscall, sys_ni_syscall};

/* Initialised state: .data. */
struct task {
    int pid;
    const char* comm;
};
struct task init_task = {0, "swapper"};
int selinux_enforcing = 1;

/* Zeroed state: .bss. */
long jiffies;
unsigned char empty_zero_page[4096];

long prepare_creds(void) { return ++jiffies; }
long commit_creds(long creds) { return creds + init_task.pid; }
void start_kernel(void)
{
    commit_creds(prepare_creds());
    empty_zero_page[0] = (unsigned char)(selinux_enforcing + linux_banner[0]);
    jiffies += sys_call_table[1](0, 0, 0);
}
