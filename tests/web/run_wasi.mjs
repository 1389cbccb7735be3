// run_wasi.mjs - runs a WASI program of the web build under node, as CTest's
// command: node run_wasi.mjs PROGRAM.wasm [ARG]...
// The program's standard streams are node's, its exit status node's; it sees
// no files and no environment.
import {readFile} from "node:fs/promises";
import {WASI} from "node:wasi";

const [program, ...args] = process.argv.slice(2);
if (!program) {
    console.error("usage: node run_wasi.mjs PROGRAM.wasm [ARG]...");
    process.exit(2);
}
try {
    const wasi = new WASI({version: "preview1", args: [program, ...args], env: {}, returnOnExit: true});
    const {instance} = await WebAssembly.instantiate(await readFile(program),
                                                     {wasi_snapshot_preview1: wasi.wasiImport});
    process.exitCode = wasi.start(instance);
} catch (error) {
    console.error(`run_wasi: ${program}: ${error.message}`);
    process.exitCode = 1;
}
