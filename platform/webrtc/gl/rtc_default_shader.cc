/*
 * Turns a luma and a chroma texture into an RGB quad with one small GL program. The four corners
 * live in a vertex buffer that interleaves position and texture coordinate, and rotation is done
 * by reassigning the texture coordinates, not by moving the corners. The buffer is refilled only
 * when the rotation or the corners differ from the last draw, while attribute and texture bindings
 * are set again at each draw.
 */
#include "platform/webrtc/gl/rtc_default_shader.h"

#include <algorithm>
#include <array>

namespace platform::gl {
namespace {

// Fixed attribute slots, shared by the link step and the vertex setup, so no attribute has to be
// looked up by name.
constexpr GLuint kPositionLocation = 0;
constexpr GLuint kTextureCoordinateLocation = 1;

// Positions pass through untransformed, so the quad's corners are given in clip space, where -1 to
// 1 spans the viewport.
constexpr const char* kVertexShader = R"(
attribute vec2 position;
attribute vec2 texcoord;
varying vec2 v_texcoord;
void main() {
  gl_Position = vec4(position.x, position.y, 0.0, 1.0);
  v_texcoord = texcoord;
}
)";

// BT.601 video range: luma 16 to 235, chroma 16 to 240 around 128.
constexpr const char* kNV12FragmentShader = R"(
precision mediump float;
varying vec2 v_texcoord;
uniform sampler2D s_textureY;
uniform sampler2D s_textureUV;
void main() {
  float y = 1.164 * (texture2D(s_textureY, v_texcoord).r - 0.0627);
  vec2 uv = texture2D(s_textureUV, v_texcoord).ra - vec2(0.5, 0.5);
  gl_FragColor = vec4(y + 1.596 * uv.y,
                      y - 0.391 * uv.x - 0.813 * uv.y,
                      y + 2.018 * uv.x,
                      1.0);
}
)";

GLuint compileShader(GLenum type, const char* source) {
  GLuint shader = glCreateShader(type);
  if (!shader) return 0;
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  GLint compiled = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
  if (!compiled) {
    glDeleteShader(shader);
    return 0;
  }
  return shader;
}

// Returns 0 if either shader or the link fails, with everything made on the way deleted.
GLuint createProgram(const char* vertexSource, const char* fragmentSource) {
  GLuint vertex = compileShader(GL_VERTEX_SHADER, vertexSource);
  GLuint fragment = compileShader(GL_FRAGMENT_SHADER, fragmentSource);
  GLuint program = vertex && fragment ? glCreateProgram() : 0;
  if (program) {
    glAttachShader(program, vertex);
    glAttachShader(program, fragment);
    // Attribute bindings take effect only at the next link, so they must precede glLinkProgram.
    glBindAttribLocation(program, kPositionLocation, "position");
    glBindAttribLocation(program, kTextureCoordinateLocation, "texcoord");
    glLinkProgram(program);
    GLint linked = GL_FALSE;
    glGetProgramiv(program, GL_LINK_STATUS, &linked);
    if (!linked) {
      glDeleteProgram(program);
      program = 0;
    }
  }
  // A shader attached to a program is only marked for deletion and goes away with the program, so
  // this suits both success and failure.
  if (vertex) glDeleteShader(vertex);
  if (fragment) glDeleteShader(fragment);
  return program;
}

// The number of corners by which the texture coordinates shift, one for each quarter turn; other
// values count as unrotated.
int rotationOffset(RTCVideoRotation rotation) {
  switch (rotation) {
    case RTCVideoRotation::Rotation90:
      return 1;
    case RTCVideoRotation::Rotation180:
      return 2;
    case RTCVideoRotation::Rotation270:
      return 3;
    default:
      return 0;
  }
}

}  // namespace

std::unique_ptr<RTCDefaultShader> RTCDefaultShader::initWithVertices(const RTCVideoQuad& vertices) {
  GLuint program = createProgram(kVertexShader, kNV12FragmentShader);
  if (!program) return nullptr;
  GLuint vertexBuffer = 0;
  glGenBuffers(1, &vertexBuffer);
  if (!vertexBuffer) {
    glDeleteProgram(program);
    return nullptr;
  }
  glBindBuffer(GL_ARRAY_BUFFER, vertexBuffer);
  // Room for four corners of x, y, u and v, 64 bytes, with no contents yet. The first draw fills
  // it, because isVertexUpdate_ starts true.
  glBufferData(GL_ARRAY_BUFFER, 16 * sizeof(GLfloat), nullptr, GL_DYNAMIC_DRAW);
  return std::unique_ptr<RTCDefaultShader>(new RTCDefaultShader(vertices, program, vertexBuffer));
}

RTCDefaultShader::RTCDefaultShader(const RTCVideoQuad& vertices, GLuint program,
                                   GLuint vertexBuffer)
    : vertices_(vertices), program_(program), vertexBuffer_(vertexBuffer) {}

RTCDefaultShader::~RTCDefaultShader() {
  if (vertexBuffer_) glDeleteBuffers(1, &vertexBuffer_);
  if (program_) glDeleteProgram(program_);
}

void RTCDefaultShader::abandon() { program_ = vertexBuffer_ = 0; }

void RTCDefaultShader::updateVertices(const RTCVideoQuad& vertices) {
  vertices_ = vertices;
  isVertexUpdate_ = true;
}

void RTCDefaultShader::prepareVertexBufferWithRotation(RTCVideoRotation rotation) {
  // Bound even when the data is unchanged: glVertexAttribPointer below records whichever buffer is
  // bound at that moment.
  glBindBuffer(GL_ARRAY_BUFFER, vertexBuffer_);
  if (!currentRotation_ || *currentRotation_ != rotation || isVertexUpdate_) {
    currentRotation_ = rotation;
    isVertexUpdate_ = false;
    // Lower left, lower right, upper right, upper left; the picture's first row is at v = 0.
    std::array<std::array<GLfloat, 2>, 4> uv{{{0, 1}, {1, 1}, {1, 0}, {0, 0}}};
    // For Rotation90 the list becomes (1,1), (1,0), (0,0), (0,1). The upper left corner now
    // samples (0,1), the picture's lower left, so the picture appears turned clockwise by a
    // quarter.
    std::rotate(uv.begin(), uv.begin() + rotationOffset(rotation), uv.end());
    std::array<GLfloat, 16> data;
    for (size_t i = 0; i < 4; ++i) {
      data[i * 4 + 0] = vertices_[i * 2];
      data[i * 4 + 1] = vertices_[i * 2 + 1];
      data[i * 4 + 2] = uv[i][0];
      data[i * 4 + 3] = uv[i][1];
    }
    glBufferSubData(GL_ARRAY_BUFFER, 0, sizeof data, data.data());
  }
  // Each vertex is four floats, 16 bytes: the position at offset 0 and the texture coordinate at
  // offset 8.
  glVertexAttribPointer(kPositionLocation, 2, GL_FLOAT, GL_FALSE, 4 * sizeof(GLfloat), nullptr);
  glEnableVertexAttribArray(kPositionLocation);
  glVertexAttribPointer(kTextureCoordinateLocation, 2, GL_FLOAT, GL_FALSE, 4 * sizeof(GLfloat),
                        reinterpret_cast<const void*>(2 * sizeof(GLfloat)));
  glEnableVertexAttribArray(kTextureCoordinateLocation);
}

void RTCDefaultShader::applyShadingForFrame(RTCVideoRotation rotation, GLuint yPlane,
                                            GLuint uvPlane) {
  // Has to come before the glUniform1i calls, which act on the program in use.
  glUseProgram(program_);
  prepareVertexBufferWithRotation(rotation);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, yPlane);
  // A sampler uniform takes the number of a texture unit, not a texture name: 0 for luma here, 1
  // for chroma below.
  glUniform1i(glGetUniformLocation(program_, "s_textureY"), 0);
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, uvPlane);
  glUniform1i(glGetUniformLocation(program_, "s_textureUV"), 1);
  // The fan forms triangles 0-1-2 and 0-2-3, so the corners must run around the quad in order.
  glDrawArrays(GL_TRIANGLE_FAN, 0, 4);
}

}  // namespace platform::gl
