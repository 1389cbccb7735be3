// xvfb.mjs - a private Xvfb for the engines that need a display of their own
import {spawn} from "node:child_process";
import {existsSync} from "node:fs";

// `argv` run so that it is killed when this process ends, however it ends
// (util-linux's setpriv sets the parent-death signal, then runs it in its
// place): a test killed at its deadline leaves no display or browser driver
// behind, and a browser whose display goes ends too.
export function diesWithUs(argv) {
    return existsSync("/usr/bin/setpriv") ? ["/usr/bin/setpriv", "--pdeathsig", "KILL", "--", ...argv] : argv;
}

// Xvfb on a free display of `width` x `height`, which it names on a
// descriptor of ours; no TCP. Resolves with the process and the display's name.
export async function startXvfb(width = 1024, height = 1024) {
    const [program, ...args] = diesWithUs(
        ["Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", `${width}x${height}x24`]);
    const xvfb = spawn(program, args, {stdio: ["ignore", "ignore", "ignore", "pipe"]});
    const display = await new Promise((resolve, reject) => {
        let said = "";
        xvfb.stdio[3].on("data", (chunk) => {
            said += chunk;
            if (said.includes("\n")) {
                resolve(`:${said.trim()}`);
            }
        });
        xvfb.on("error", (error) => reject(new Error(`cannot start Xvfb: ${error.message}`)));
        xvfb.on("exit", (code) => reject(new Error(`Xvfb ended (${code})`)));
    });
    return {xvfb, display};
}
