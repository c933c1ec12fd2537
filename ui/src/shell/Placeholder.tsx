// What a screen that this version does not have yet shows in its place: its title, nothing more.
export function Placeholder({ title, screen }: { title: string; screen: string }) {
  return (
    <section className="zdv-placeholder" data-screen={screen} aria-label={title}>
      <h1>{title}</h1>
    </section>
  );
}
