// Placeholder until the view is written.
export function Community() {
  return <section class="view"><h1>Community</h1></section>;
}
