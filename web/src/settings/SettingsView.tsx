// The settings view: one scrolling column of sections, each under its
// heading.

import type { ReactNode } from 'react';

import { DevicesList } from '../session/DevicesList';
import { SkillsSection } from '../skills/Skills';

function Section({
  id,
  title,
  heading = true,
  children,
}: {
  id: string;
  title: string;
  /** False when the section's content brings its own heading. */
  heading?: boolean;
  children: ReactNode;
}) {
  return (
    <section id={`settings-${id}`} aria-label={title} className="border-b border-bc-border py-6">
      {heading && <h2 className="mb-3 text-[14px] font-semibold">{title}</h2>}
      {children}
    </section>
  );
}

export function SettingsView() {
  return (
    <div className="h-full overflow-y-auto">
      <div className="mx-auto max-w-2xl px-6">
        <Section id="devices" title="Signed-in devices">
          <DevicesList />
        </Section>
        <Section id="skills" title="Skills" heading={false}>
          <SkillsSection />
        </Section>
      </div>
    </div>
  );
}
