// cube.h - one cube of the scene: its record, placement, motion and drawing
#pragma once

#include <cstdint>

// World units: the box spans -1 to 1 on each axis.
struct Vec3 {
    float x;
    float y;
    float z;
};

// Values held in Cube's 32-bit state field.
enum CubeState : std::int32_t {
    Moving = 0,   // travels and rebounds off the walls
    Spinning = 1, // stands still, darkened, turning
    Gone = 2,     // final: neither moved nor drawn
};

class Cube {
  public:
    // Places the cube at random, taking exactly eight values from nextRandom.
    Cube();
    virtual ~Cube();

    // One animation step; defined with the simulation.
    void update();
    // Emits the cube to OpenGL; defined with the renderer, so that the
    // simulation links without GL.
    void draw();

    // Plain field access: nothing is checked or corrected.
    Vec3 getPosition() const { return position; }
    void setPosition(Vec3 p) { position = p; }
    Vec3 getVelocity() const { return velocity; }
    void setVelocity(Vec3 v) { velocity = v; }
    std::int32_t getState() const { return state; }
    void setState(int s) { state = s; }
    float getSize() const { return size; }
    void setSize(float s) { size = s; }

  private:
    // Defined only by the tests, to read and set countdown and angle, which
    // have no accessor.
    friend struct CubeProbe;

    Vec3 velocity;          // world units per step
    Vec3 position;          // anchor: smallest x, smallest y, greatest z
    float size;             // edge length, world units
    std::int32_t state;     // a CubeState value
    std::int32_t countdown; // steps left before the cube stops; negative while spinning
    float angle;            // degrees, applied when drawn
};
