// gl_glut.js - the GL, GLUT and WASI calls that varnelle.wasm imports, over WebGL2
//
// The program draws with fixed-function GL in immediate mode. Here the model-view
// matrix is kept as OpenGL keeps it, in single precision, and each glBegin/glEnd
// block of quads becomes one WebGL2 draw with that matrix. The projection matrix
// stays the identity, as the program never changes it. GLUT's main loop belongs to
// the page: glutMainLoop returns, and the page calls the callbacks it was given.

const GL_QUADS = 0x0007;
const GL_FILL = 0x1b02;

// The program ended through exit() or _Exit(); its status is WASI's.
export class ProgramExit extends Error {
    constructor(status) {
        super(`the program ended with status ${status}`);
        this.status = status;
    }
}

const f32 = Math.fround;

function identity() {
    return new Float32Array([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]);
}

// m = m * n, column-major, every product and sum rounded to single precision.
function multiply(m, n) {
    const out = new Float32Array(16);
    for (let col = 0; col < 4; ++col) {
        for (let row = 0; row < 4; ++row) {
            let sum = f32(m[row] * n[col * 4]);
            for (let k = 1; k < 4; ++k) {
                sum = f32(sum + f32(m[k * 4 + row] * n[col * 4 + k]));
            }
            out[col * 4 + row] = sum;
        }
    }
    m.set(out);
}

function frustum(l, r, b, t, n, f) {
    [l, r, b, t, n, f] = [l, r, b, t, n, f].map(f32);
    const m = new Float32Array(16);
    m[0] = f32(f32(2 * n) / f32(r - l));
    m[5] = f32(f32(2 * n) / f32(t - b));
    m[8] = f32(f32(r + l) / f32(r - l));
    m[9] = f32(f32(t + b) / f32(t - b));
    m[10] = f32(-f32(f + n) / f32(f - n));
    m[11] = -1;
    m[14] = f32(-f32(f32(2 * f) * n) / f32(f - n));
    return m;
}

// A turn of `angle` degrees about the axis (x, y, z), counter-clockwise when the
// axis points at the eye, as glRotatef makes it.
function rotation(angle, x, y, z) {
    const m = identity();
    const length = f32(Math.sqrt(f32(f32(f32(x * x) + f32(y * y)) + f32(z * z))));
    if (length <= 1e-4) {
        return m; // no axis: GL leaves the matrix as it is
    }
    [x, y, z] = [f32(x / length), f32(y / length), f32(z / length)];
    const s = f32(Math.sin((angle * Math.PI) / 180));
    const c = f32(Math.cos((angle * Math.PI) / 180));
    const oneMinusC = f32(1 - c);
    const term = (a, b, extra) => f32(f32(oneMinusC * f32(a * b)) + extra);
    m[0] = term(x, x, c);
    m[4] = term(x, y, -f32(z * s));
    m[8] = term(z, x, f32(y * s));
    m[1] = term(x, y, f32(z * s));
    m[5] = term(y, y, c);
    m[9] = term(y, z, -f32(x * s));
    m[2] = term(z, x, -f32(y * s));
    m[6] = term(y, z, f32(x * s));
    m[10] = term(z, z, c);
    return m;
}

const VERTEX_SHADER = `#version 300 es
in vec3 position;
in vec3 color;
uniform mat4 modelView;
flat out vec3 faceColor;
void main() {
    gl_Position = modelView * vec4(position, 1.0);
    faceColor = color;
}`;

const FRAGMENT_SHADER = `#version 300 es
precision highp float;
flat in vec3 faceColor;
out vec4 fragColor;
void main() {
    fragColor = vec4(faceColor, 1.0);
}`;

function compile(gl, type, source) {
    const shader = gl.createShader(type);
    gl.shaderSource(shader, source);
    gl.compileShader(shader);
    if (!gl.getShaderParameter(shader, gl.COMPILE_STATUS)) {
        throw new Error(`WebGL shader: ${gl.getShaderInfoLog(shader)}`);
    }
    return shader;
}

function quadsProgram(gl) {
    const program = gl.createProgram();
    gl.attachShader(program, compile(gl, gl.VERTEX_SHADER, VERTEX_SHADER));
    gl.attachShader(program, compile(gl, gl.FRAGMENT_SHADER, FRAGMENT_SHADER));
    gl.bindAttribLocation(program, 0, "position");
    gl.bindAttribLocation(program, 1, "color");
    gl.linkProgram(program);
    if (!gl.getProgramParameter(program, gl.LINK_STATUS)) {
        throw new Error(`WebGL program: ${gl.getProgramInfoLog(program)}`);
    }
    return program;
}

// The imports of varnelle.wasm, drawing into `canvas`. `instance` must be given
// to bind() before the module's code runs. When `muted` is true the GL calls
// draw nothing (the page steps through frames it does not show). restore()
// makes the GL objects and state again once a lost context is back.
export function createRuntime(canvas) {
    const gl = canvas.getContext("webgl2", {
        antialias: false, // GL's default framebuffer here has one sample a pixel
        depth: true,
        alpha: false,
        preserveDrawingBuffer: true, // the last frame stays once the program ends
    });
    if (!gl) {
        throw new Error("this browser gives the page no WebGL2 context");
    }
    // The GL objects and state the program's calls rely on, made again when a
    // lost context comes back.
    let modelViewLocation = null;
    const enabled = new Set(); // glEnable's capabilities
    const setUp = () => {
        const program = quadsProgram(gl);
        modelViewLocation = gl.getUniformLocation(program, "modelView");
        gl.useProgram(program);
        gl.bindBuffer(gl.ARRAY_BUFFER, gl.createBuffer());
        // x, y, z, r, g, b a vertex.
        gl.enableVertexAttribArray(0);
        gl.vertexAttribPointer(0, 3, gl.FLOAT, false, 24, 0);
        gl.enableVertexAttribArray(1);
        gl.vertexAttribPointer(1, 3, gl.FLOAT, false, 24, 12);
        gl.viewport(0, 0, canvas.width, canvas.height);
        for (const cap of enabled) {
            gl.enable(cap);
        }
    };
    setUp();

    let instance = null;
    let modelView = identity();
    const stack = [];
    let color = [1, 1, 1];
    let mode = null; // inside glBegin/glEnd: the primitive
    let vertices = new Float32Array(6 * 64);
    let vertexCount = 0;
    const callbacks = {display: 0, idle: 0, keyboard: 0};
    const runtime = {muted: false, swaps: 0, mainLoopEntered: false, title: null};

    const memory = () => new Uint8Array(instance.exports.memory.buffer);
    const view = () => new DataView(instance.exports.memory.buffer);
    const table = () => instance.exports.__indirect_function_table;
    const cString = (address) => {
        const bytes = memory();
        let end = address;
        while (bytes[end] !== 0) {
            ++end;
        }
        return new TextDecoder().decode(bytes.subarray(address, end));
    };

    function glEnd() {
        if (mode === null) {
            throw new Error("glEnd without glBegin");
        }
        mode = null;
        if (runtime.muted || vertexCount === 0) {
            vertexCount = 0;
            return;
        }
        // Each quad a, b, c, d as the triangles a, b, c and a, c, d.
        const quads = Math.floor(vertexCount / 4);
        const triangles = new Float32Array(quads * 6 * 6);
        let out = 0;
        for (let q = 0; q < quads; ++q) {
            for (const corner of [0, 1, 2, 0, 2, 3]) {
                const from = (q * 4 + corner) * 6;
                triangles.set(vertices.subarray(from, from + 6), out);
                out += 6;
            }
        }
        gl.uniformMatrix4fv(modelViewLocation, false, modelView);
        gl.bufferData(gl.ARRAY_BUFFER, triangles, gl.STREAM_DRAW);
        gl.drawArrays(gl.TRIANGLES, 0, quads * 6);
        vertexCount = 0;
    }

    const env = {
        glClear(mask) {
            if (!runtime.muted) {
                gl.clear(mask);
            }
        },
        glEnable(cap) {
            enabled.add(cap);
            gl.enable(cap);
        },
        glLoadIdentity() {
            modelView = identity();
        },
        glFrustum(l, r, b, t, n, f) {
            multiply(modelView, frustum(l, r, b, t, n, f));
        },
        glTranslatef(x, y, z) {
            const m = modelView;
            for (let row = 0; row < 4; ++row) {
                m[12 + row] = f32(
                    f32(f32(f32(m[row] * x) + f32(m[4 + row] * y)) + f32(m[8 + row] * z)) +
                    m[12 + row]);
            }
        },
        glRotatef(angle, x, y, z) {
            multiply(modelView, rotation(angle, x, y, z));
        },
        glPushMatrix() {
            stack.push(modelView.slice());
        },
        glPopMatrix() {
            if (stack.length === 0) {
                throw new Error("glPopMatrix on an empty stack");
            }
            modelView = stack.pop();
        },
        glPolygonMode(face, polygonMode) {
            if (polygonMode !== GL_FILL) {
                throw new Error(`glPolygonMode: only GL_FILL can be drawn here, not ${polygonMode}`);
            }
        },
        glBegin(primitive) {
            if (primitive !== GL_QUADS) {
                throw new Error(`glBegin: only GL_QUADS can be drawn here, not ${primitive}`);
            }
            mode = primitive;
            vertexCount = 0;
        },
        glEnd,
        glColor3f(r, g, b) {
            color = [r, g, b];
        },
        glVertex3f(x, y, z) {
            if (mode === null) {
                return; // outside glBegin/glEnd, GL ignores a vertex
            }
            if ((vertexCount + 1) * 6 > vertices.length) {
                const grown = new Float32Array(vertices.length * 2);
                grown.set(vertices);
                vertices = grown;
            }
            vertices.set([x, y, z, ...color], vertexCount * 6);
            ++vertexCount;
        },

        glutInit() {},
        glutInitDisplayMode() {},
        glutInitWindowPosition() {}, // the page places the canvas
        glutInitWindowSize(width, height) {
            canvas.width = width;
            canvas.height = height;
            gl.viewport(0, 0, width, height);
        },
        glutCreateWindow(title) {
            runtime.title = cString(title);
            return 1;
        },
        glutDisplayFunc(callback) {
            callbacks.display = callback;
        },
        glutIdleFunc(callback) {
            callbacks.idle = callback;
        },
        glutKeyboardFunc(callback) {
            callbacks.keyboard = callback;
        },
        glutMainLoop() {
            runtime.mainLoopEntered = true;
        },
        glutSwapBuffers() {
            ++runtime.swaps;
        },
    };

    // What the C library needs: standard output and error (flushed at exit), and
    // the process's end. Codes are WASI's errno values.
    const WASI_EBADF = 8;
    const WASI_ESPIPE = 70;
    const pending = {1: "", 2: ""};
    const wasi = {
        fd_write(fd, iovs, iovsLength, written) {
            if (!(fd in pending)) {
                return WASI_EBADF;
            }
            const v = view();
            let total = 0;
            for (let i = 0; i < iovsLength; ++i) {
                const base = v.getUint32(iovs + i * 8, true);
                const length = v.getUint32(iovs + i * 8 + 4, true);
                pending[fd] += new TextDecoder().decode(memory().subarray(base, base + length));
                total += length;
            }
            const lines = pending[fd].split("\n");
            pending[fd] = lines.pop();
            for (const line of lines) {
                (fd === 1 ? console.log : console.error)(line);
            }
            v.setUint32(written, total, true);
            return 0;
        },
        fd_seek() {
            return WASI_ESPIPE;
        },
        fd_close() {
            return 0;
        },
        proc_exit(status) {
            throw new ProgramExit(status);
        },
    };

    // After the browser restores a lost context: its objects and state again.
    runtime.restore = setUp;
    // The window's new size in pixels, as GLUT's default reshape takes it: the
    // viewport covers the window.
    runtime.reshape = (width, height) => {
        canvas.width = width;
        canvas.height = height;
        gl.viewport(0, 0, width, height);
    };
    runtime.imports = {env, wasi_snapshot_preview1: wasi};
    runtime.bind = (module) => {
        instance = module;
    };
    // Calls one of the callbacks GLUT was given; false if there is none.
    runtime.call = (name, ...args) => {
        if (!callbacks[name]) {
            return false;
        }
        table().get(callbacks[name])(...args);
        return true;
    };
    return runtime;
}
