// cube.cpp - random placement and the per-step motion and life cycle
#include "sim/cube.h"

#include "sim/random.h"

namespace {

constexpr double RANDOM_MAX = 32767.0; // largest value of nextRandom
constexpr int SPIN_STEPS = 40;         // a cube is Gone once its countdown is below -40
constexpr float SPIN_PER_STEP = 27.0f; // degrees per step

double unitDraw() {
    return nextRandom() / RANDOM_MAX;
}

// One axis of a Moving step, after the travel: an overshoot past a wall is
// folded back inside and the axis's velocity reversed. The limits and the
// reflections are taken in double from the stored floats; a coordinate
// exactly on a wall stays. The upper wall is checked first.
void reboundUpper(float& coordinate, float& velocity, float size) {
    if (coordinate > 1.0 - size) {
        coordinate = static_cast<float>(2.0 - coordinate - 2.0 * size);
        velocity = -velocity;
    }
}

void reboundLower(float& coordinate, float& velocity) {
    if (coordinate < -1.0) {
        coordinate = static_cast<float>(-2.0 - coordinate);
        velocity = -velocity;
    }
}

} // namespace

Cube::Cube() {
    // Each line takes one draw, in this order; later formulas use the rounded size.
    size = static_cast<float>(unitDraw() * 0.2 + 0.05);

    const double px = unitDraw() * (1.8 - size) - 0.9;
    const double py = unitDraw() * (1.8 - size) - 0.9;
    const double pz = -(unitDraw() * (0.9 - size));
    position = Vec3{static_cast<float>(px), static_cast<float>(py), static_cast<float>(pz)};

    const double vx = (2.0 * unitDraw() - 1.0) * size / 10.0;
    const double vy = (2.0 * unitDraw() - 1.0) * size / 10.0;
    const double vz = (2.0 * unitDraw() - 1.0) * size / 10.0;
    velocity = Vec3{static_cast<float>(vx), static_cast<float>(vy), static_cast<float>(vz)};

    countdown = nextRandom() % 1000;
    state = Moving;
    angle = 0.0f;
}

Cube::~Cube() = default;

void Cube::update() {
    switch (state) {
    case Moving:
        // The step that uses up the countdown still travels and rebounds.
        countdown -= 1;
        if (countdown <= 0) {
            state = Spinning;
        }
        position.x = position.x + velocity.x;
        position.y = position.y + velocity.y;
        position.z = position.z + velocity.z;
        reboundUpper(position.x, velocity.x, size);
        reboundUpper(position.y, velocity.y, size);
        reboundUpper(position.z, velocity.z, size);
        reboundLower(position.x, velocity.x);
        reboundLower(position.y, velocity.y);
        reboundLower(position.z, velocity.z);
        break;
    case Spinning:
        countdown -= 1;
        angle = angle + SPIN_PER_STEP;
        if (countdown < -SPIN_STEPS) {
            state = Gone;
        }
        break;
    default:
        // Gone, and any value outside CubeState, is left alone.
        break;
    }
}
