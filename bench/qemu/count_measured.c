/* A QEMU TCG plugin (qemu-user -plugin) that counts the guest instructions executed inside
 * calls of the bench driver's grunhald_bench_measured_* functions, their own instructions left
 * out: what callgrind counts with --toggle-collect on them, less the wrapper's own cost.
 *
 *   qemu-aarch64 -plugin libcount_measured.so,out=FILE ./grunhald_bench_driver ...
 *
 * writes "instructions N calls C" to FILE at exit. Every translation block outside the
 * wrappers adds its length to a running total as it starts (inline, no call); each wrapper
 * instruction calls back instead, so that the first one executed marks where the total stood
 * and the return takes the difference. The driver is single-threaded, so plain globals do. */
#include <qemu-plugin.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

QEMU_PLUGIN_EXPORT int qemu_plugin_version = QEMU_PLUGIN_VERSION;

static const char kPrefix[] = "grunhald_bench_measured_";

static uint64_t all;      /* instructions outside the wrappers, since the start */
static uint64_t start;    /* `all` when the current wrapper call began */
static uint64_t measured; /* instructions inside the wrappers' calls */
static uint64_t calls;
static int inside;
static char* out_path;

static int is_measured(const struct qemu_plugin_insn* insn) {
    const char* name = qemu_plugin_insn_symbol(insn);
    return name != NULL && strncmp(name, kPrefix, sizeof kPrefix - 1) == 0;
}

/* A return to the caller: x86 ret, AArch64 ret, AArch32 bx lr or a pop/ldm that loads pc. */
static int is_return(const struct qemu_plugin_insn* insn) {
    char* d = qemu_plugin_insn_disas(insn);
    int r = 0;
    if (d != NULL) {
        const char* s = d;
        while (*s == ' ' || *s == '\t') {
            ++s;
        }
        r = strncmp(s, "ret", 3) == 0 || strncmp(s, "bx lr", 5) == 0 ||
            strncmp(s, "bx\tlr", 5) == 0 ||
            ((strncmp(s, "pop", 3) == 0 || strncmp(s, "ldm", 3) == 0) && strstr(s, "pc") != NULL);
        free(d);
    }
    return r;
}

static void on_wrapper(unsigned int vcpu, void* udata) {
    (void)vcpu;
    (void)udata;
    if (!inside) {
        inside = 1;
        start = all;
    }
}

static void on_return(unsigned int vcpu, void* udata) {
    (void)vcpu;
    (void)udata;
    if (inside) {
        measured += all - start;
        ++calls;
        inside = 0;
    }
}

static void on_translate(qemu_plugin_id_t id, struct qemu_plugin_tb* tb) {
    (void)id;
    const size_t n = qemu_plugin_tb_n_insns(tb);
    size_t wrapper = 0;
    for (size_t i = 0; i < n; ++i) {
        wrapper += is_measured(qemu_plugin_tb_get_insn(tb, i)) ? 1 : 0;
    }
    if (wrapper == 0) {
        qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &all, n);
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        struct qemu_plugin_insn* insn = qemu_plugin_tb_get_insn(tb, i);
        if (!is_measured(insn)) {
            qemu_plugin_register_vcpu_insn_exec_inline(insn, QEMU_PLUGIN_INLINE_ADD_U64, &all, 1);
        } else {
            qemu_plugin_register_vcpu_insn_exec_cb(insn, is_return(insn) ? on_return : on_wrapper,
                                                   QEMU_PLUGIN_CB_NO_REGS, NULL);
        }
    }
}

static void print_count(qemu_plugin_id_t id, void* udata) {
    (void)id;
    (void)udata;
    FILE* f = out_path != NULL ? fopen(out_path, "w") : stderr;
    if (f != NULL) {
        fprintf(f, "instructions %llu calls %llu\n", (unsigned long long)measured,
                (unsigned long long)calls);
        if (f != stderr) {
            fclose(f);
        }
    }
}

QEMU_PLUGIN_EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t* info, int argc,
                                           char** argv) {
    (void)info;
    for (int i = 0; i < argc; ++i) {
        if (strncmp(argv[i], "out=", 4) == 0) {
            out_path = strdup(argv[i] + 4);
        } else {
            fprintf(stderr, "count_measured: unknown argument %s\n", argv[i]);
            return -1;
        }
    }
    qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
    qemu_plugin_register_atexit_cb(id, print_count, NULL);
    return 0;
}
