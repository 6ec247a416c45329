/*
 * Keeps two keypoint tables as function-local statics, built on the first call and returned by
 * reference, so all callers share one read-only instance of each.
 */
#include "mivra/records/pitch.h"

namespace mivra {

const PitchTable& TemplateKeypoints() {
  static const PitchTable table = {{
      {5, 5},     {5, 140},    {5, 250},    {5, 430},    {5, 540},    {5, 675},
      {55, 250},  {55, 430},   {110, 340},  {165, 140},  {165, 270},  {165, 410},
      {165, 540}, {527, 5},    {527, 253},  {527, 433},  {527, 675},  {888, 140},
      {888, 270}, {888, 410},  {888, 540},  {940, 340},  {998, 250},  {998, 430},
      {1045, 5},  {1045, 140}, {1045, 250}, {1045, 430}, {1045, 540}, {1045, 675},
      {435, 340}, {615, 340},
  }};
  return table;
}

const PitchTable& FootballKeypoints() {
  static const PitchTable table = [] {
    PitchTable t{};
    // Each of these is 30 units off the template: slot 14 has y 283 against 253.
    t[14] = {527, 283};
    t[15] = {527, 403};
    t[30] = {405, 340};
    t[31] = {645, 340};
    return t;
  }();
  return table;
}

}  // namespace mivra
