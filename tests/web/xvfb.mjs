// xvfb.mjs - a private Xvfb for the engines that need a display of their own
import {spawn} from "node:child_process";

// Xvfb on a free display of `width` x `height`, which it names on a
// descriptor of ours; no TCP. Resolves with the process and the display's name.
export async function startXvfb(width = 1024, height = 1024) {
    const xvfb = spawn("Xvfb", ["-displayfd", "3", "-nolisten", "tcp", "-screen", "0", `${width}x${height}x24`],
                       {stdio: ["ignore", "ignore", "ignore", "pipe"]});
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
