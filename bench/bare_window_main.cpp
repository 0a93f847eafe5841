// The start-up reference: the least a program of this kind does to show a picture, a 640 x 400
// double-buffered window of the same window library, cleared to one colour and presented. The
// start-up benchmark launches it alternately with the shipped program.
#include <GL/freeglut.h>

namespace {

void draw() {
  glClearColor(0.0f, 0.0f, 0.67f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  glutSwapBuffers();
}

}  // namespace

int main(int argc, char** argv) {
  glutInit(&argc, argv);
  glutInitDisplayMode(GLUT_RGBA | GLUT_DOUBLE);
  glutInitWindowSize(640, 400);
  glutInitWindowPosition(0, 0);
  glutCreateWindow("bare window");
  glutDisplayFunc(draw);
  glutMainLoop();
  return 0;
}
